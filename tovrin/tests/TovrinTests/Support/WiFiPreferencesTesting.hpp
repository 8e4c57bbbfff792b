#pragma once
// The Wi-Fi preferences most tests start from, and storing them where the
// controller reads them.

#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinModel/WiFiPreferences.hpp"

#include <string>
#include <vector>

namespace tovrin::testing {

// One rule, "Office", over `networks`, each of them verified and starred.
inline WiFiPreferences officeRules(WiFiMode mode, const std::vector<std::string>& networks)
{
    WiFiPreferences preferences("Default");
    preferences.mode = mode;
    WiFiRule rule("Office");
    rule.networks = networks;
    preferences.sets[0].rules.push_back(rule);
    for (const auto& network : networks) {
        preferences.verify(network, network);
        preferences.setStar(network, true);
    }
    return preferences;
}

inline void storePreferences(UserDefaults& defaults, const WiFiPreferences& preferences)
{
    const std::string text = *coding::encodeDocument(preferences);
    defaults.setData(WiFiController::preferencesKey, UserDefaults::Data(text.begin(), text.end()));
}

}  // namespace tovrin::testing
