// One keystroke in the rules page: the rule's new name written through the
// page's path (the set found by id and replaced) into the Wi-Fi controller's
// preferences, which encodes the whole document, stores it and re-evaluates
// (no radio: the scenes only). 20 rule sets of 20 rules, each rule with a
// three-part condition and three networks. Against the defaults file (atomic
// replace) and against defaults in memory (encoding alone).
// Counters: the stored document's bytes and the defaults file's bytes.

#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Workspace/WiFiRulesPage.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/JsonFileUserDefaults.hpp"

#include "BenchApplication.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace tovrin;

WiFiPreferences twentyByTwenty()
{
    WiFiPreferences preferences("Default");
    preferences.mode = WiFiMode::force;
    preferences.sets.clear();
    for (int s = 0; s < 20; ++s) {
        WiFiRuleSet set("Rule set " + std::to_string(s));
        for (int r = 0; r < 20; ++r) {
            WiFiRule rule("Rule " + std::to_string(r) + " of set " + std::to_string(s));
            rule.condition = PlatformCondition(PlatformPredicate::group(
                PlatformMatch::all, {PlatformCondition(PlatformPredicate::weekdays({2, 3, 4, 5, 6})),
                                     PlatformCondition(PlatformPredicate::time(480, 1080)),
                                     PlatformCondition(PlatformPredicate::nearby("Network-" + std::to_string(r)))}));
            for (int n = 0; n < 3; ++n) {
                const std::string network = "Network-" + std::to_string((r + n) % 30);
                rule.networks.push_back(network);
                preferences.verify(network, network);
                preferences.setStar(network, true);
            }
            set.rules.push_back(rule);
        }
        preferences.sets.push_back(set);
    }
    preferences.selectedID = preferences.sets.front().id;
    return preferences;
}

void keystroke(benchmark::State& state, std::shared_ptr<UserDefaults> defaults)
{
    bench::ensureApplication();

    const WiFiPreferences start = twentyByTwenty();
    const std::string text = *coding::encodeDocument(start);
    defaults->setData(WiFiController::preferencesKey, UserDefaults::Data(text.begin(), text.end()));
    WiFiController controller(
        WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(), nullptr});
    // A rule in the middle of a set in the middle.
    const Uuid setId = start.sets[10].id;
    const Uuid ruleId = start.sets[10].rules[10].id;
    std::size_t typed = 0;
    for (auto _ : state) {
        const WiFiRuleSet* shown = rulesEditing::findSet(controller.preferences(), setId);
        WiFiRuleSet next = *shown;
        for (auto& rule : next.rules) {
            if (rule.id == ruleId) {
                // Typing, then deleting again, so the document keeps its size.
                if (++typed % 2 == 1) {
                    rule.name.push_back('x');
                } else {
                    rule.name.pop_back();
                }
            }
        }
        controller.setPreferences(*rulesEditing::replacingSet(controller.preferences(), next));
    }
    state.counters["stored_bytes"] =
        static_cast<double>(defaults->dataValue(WiFiController::preferencesKey)->size());
}

void BM_RuleNameKeystroke_DefaultsFile(benchmark::State& state)
{
    char folderTemplate[] = "/tmp/tovrin-rules-bench-XXXXXX";
    const std::filesystem::path folder = mkdtemp(folderTemplate);
    const auto file = folder / "defaults.json";
    keystroke(state, std::make_shared<JsonFileUserDefaults>(file));
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RuleNameKeystroke_DefaultsFile)->Name("Rules page keystroke (20x20 rules), defaults file")->Unit(
    benchmark::kMillisecond);

void BM_RuleNameKeystroke_InMemory(benchmark::State& state)
{
    keystroke(state, std::make_shared<InMemoryUserDefaults>());
}
BENCHMARK(BM_RuleNameKeystroke_InMemory)->Name("Rules page keystroke (20x20 rules), defaults in memory")->Unit(
    benchmark::kMillisecond);

}  // namespace
