#pragma once
// Text rules for names observed from the outside (network names, display
// names, bundle identifiers, executable paths): comparison that treats
// canonically equivalent sequences as equal, UTF-8 checks and repair, and the
// Finder-like order of names.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace tovrin::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// The bytes read as UTF-8, each malformed sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

// The bytes as repairedUtf8 reads them, each NUL shown as U+2400 SYMBOL FOR NULL: for a
// network name (whose bytes may hold a NUL) going where a NUL is refused or ends the text,
// such as a keyring label, the system log or a D-Bus string.
std::string withVisibleNul(std::string_view bytes);

// Canonical composition (NFC). Text that is not valid UTF-8 is returned as is.
std::string nfc(std::string_view utf8);
// Canonical decomposition (NFD), the same way.
std::string nfd(std::string_view utf8);

// The first `count` user-perceived characters (grapheme clusters) of the text,
// whole; the text itself when it has no more. Text that is not valid UTF-8 is
// repaired first.
std::string prefixOfCharacters(std::string_view utf8, std::size_t count);

// The longest prefix of at most `count` user-perceived characters that also
// fits in `maxBytes` UTF-8 bytes, for a field a peer bounds both ways. When
// not even the first character fits (a letter under hundreds of combining
// marks), as many of its code points as fit, so a text that had something
// keeps something. Text that is not valid UTF-8 is repaired first.
std::string prefixFitting(std::string_view utf8, std::size_t count, std::size_t maxBytes);

// Equal byte for byte, or both valid UTF-8 with the same NFC form. Case
// matters.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Whether the set holds an element canonically equal to `value`.
bool canonicallyContains(const std::set<std::string>& set, std::string_view value);

// The order the file manager uses for names: the user's locale, letter case
// only a final tie-breaker, runs of digits compared by numeric value. Names
// this order finds equal are ordered by the code points of their NFC forms,
// so the order is total.
class StandardOrder {
public:
    // `locale` none: the process's default locale.
    explicit StandardOrder(const char* locale = nullptr);
    ~StandardOrder();
    StandardOrder(const StandardOrder&) = delete;
    StandardOrder& operator=(const StandardOrder&) = delete;

    // Negative, zero or positive as `a` sorts before, with or after `b`.
    int compare(std::string_view a, std::string_view b) const;
    bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }

private:
    std::unique_ptr<icu::Collator> collator_;
};

}  // namespace tovrin::text
