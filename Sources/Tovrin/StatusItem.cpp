/*
 * Stands in for the status item and the alerts by writing to standard error, flushing each message
 * so it appears at once.
 */
#include "Tovrin/StatusItem.hpp"

#include <cstdio>

namespace tovrin {

void HeadlessStatusItem::showCard()
{
    std::fprintf(stderr, "Tovrin: the card was asked for, but this build has no window yet.\n");
    std::fflush(stderr);
}

void StandardErrorAlertPresenter::inform(const std::string& message, const std::string& informative)
{
    std::fprintf(stderr, "Tovrin: %s\n%s\n", message.c_str(), informative.c_str());
    std::fflush(stderr);
}

}  // namespace tovrin
