/*
 * Builds both lists once, in the constructor. Names are first gathered without starred ones and
 * duplicates, then sorted behind the current network, and last dealt out by whether they are
 * verified, current or neither. The dealing keeps the sorted order in both lists.
 */
#include "TovrinModel/WiFiLibraryNetworks.hpp"

#include <algorithm>

#include "TovrinModel/UnicodeText.hpp"

namespace tovrin {

WiFiLibraryNetworks::WiFiLibraryNetworks(const std::vector<std::string>& nearby,
                                         const std::optional<std::string>& current,
                                         const WiFiPreferences& preferences, bool busy) {
    // Candidates, one per name up to canonical equivalence; the current
    // network's own spelling wins.
    std::vector<std::string> candidates;
    const auto consider = [&](const std::string& ssid) {
        if (ssid.empty() || text::canonicallyContains(preferences.starred(), ssid)) return;
        const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const std::string& c) { return text::canonicallyEqual(c, ssid); });
        if (!seen) candidates.push_back(ssid);
    };
    if (current) consider(*current);
    for (const auto& ssid : nearby) consider(ssid);

    // The current network was considered first, so if it was kept it is at the front. An empty or
    // starred one was dropped together with its equivalents in the scan, and then the whole list
    // is sorted.
    const bool currentListed = current && !candidates.empty() && candidates.front() == *current;
    const text::StandardOrder order;
    std::sort(candidates.begin() + (currentListed ? 1 : 0), candidates.end(),
              [&](const std::string& a, const std::string& b) { return order.compare(a, b) < 0; });

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& ssid = candidates[i];
        const bool isCurrent = currentListed && i == 0;
        if (text::canonicallyContains(preferences.verified(), ssid)) {
            // Starring needs no join, so busy does not matter here.
            ready.push_back({ssid, Entry::Action::star});
        } else if (isCurrent) {
            (busy ? otherNearby : ready).push_back({ssid, Entry::Action::verify});
        } else {
            otherNearby.push_back({ssid, Entry::Action::connectAndVerify});
        }
    }
}

}  // namespace tovrin
