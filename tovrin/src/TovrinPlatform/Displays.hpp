#pragma once
// The names of the screens the system reports, as conditions on displays and
// the condition editor show them: the manufacturer and model when the screen
// tells them, else the name the system gives the output, in NFC. Duplicate
// names collapse.

#include <set>
#include <string>

class QScreen;

namespace tovrin {

std::string displayName(const QScreen& screen);
// Empty without a graphical application (or without screens).
std::set<std::string> displayNames();

}  // namespace tovrin
