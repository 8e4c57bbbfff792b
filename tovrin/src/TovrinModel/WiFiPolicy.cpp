/*
 * Chooses the network to be on from preferences and observed facts, without changing either. The
 * basic decision checks mode and pause, walks the selected set for the first usable target, and
 * then settles whether to move now or wait for the agents. The overload with missing passwords
 * runs it a second time when the target cannot be joined for lack of one. Names are compared by
 * canonical equivalence throughout, so different spellings of one network match.
 */
#include "TovrinModel/WiFiPolicy.hpp"

#include "TovrinModel/UnicodeText.hpp"

namespace tovrin::WiFiPolicy {

namespace {

bool usable(const WiFiPreferences& prefs, const std::string& network) {
    return text::canonicallyContains(prefs.starred(), network) && text::canonicallyContains(prefs.verified(), network);
}

// A predicate that cannot be told yields an empty optional, which differs from true, so the rule
// does not apply.
bool applies(const WiFiRule& rule, const PlatformContext& context) {
    return rule.enabled && rule.condition.predicate.matches(context) == std::optional<bool>(true);
}

bool reachable(const std::string& network, const PlatformContext& context) {
    return text::canonicallyContains(context.nearby, network) && !text::canonicallyContains(context.excluded, network);
}

bool isCurrent(const std::string& network, const PlatformContext& context) {
    return context.current && text::canonicallyEqual(*context.current, network);
}

}  // namespace

WiFiDecision decision(const WiFiPreferences& preferences, const PlatformContext& context) {
    if (preferences.mode == WiFiMode::off) return WiFiDecision::inactive();
    // A pause ends at its exact time: pausedUntil equal to the context's date no longer pauses.
    if (preferences.pausedUntil && *preferences.pausedUntil > context.date) return WiFiDecision::paused();
    const WiFiRuleSet* set = preferences.selected();
    if (set == nullptr) return WiFiDecision::noCandidate();

    const WiFiRule* candidateRule = nullptr;
    const std::string* candidate = nullptr;
    for (const auto& rule : set->rules) {
        if (!applies(rule, context)) continue;
        for (const auto& network : rule.networks) {
            // The order of the tests makes a better choice win over staying. With networks A and B
            // listed and B current, a reachable A becomes the candidate before B is looked at;
            // with A out of range, the result is connected to B.
            if (!usable(preferences, network)) continue;
            // The current network counts even when unseen or excluded.
            if (isCurrent(network, context)) return WiFiDecision::connected(rule.id, network);
            if (!reachable(network, context)) continue;
            candidateRule = &rule;
            candidate = &network;
            break;
        }
        if (candidate != nullptr) break;
    }
    if (candidate == nullptr) return WiFiDecision::noCandidate();

    if (preferences.mode == WiFiMode::force) return WiFiDecision::join(candidateRule->id, *candidate);

    // waitForAgent: unknown agent state counts as agents at work.
    if (context.agentIdle == std::optional<bool>(true)) return WiFiDecision::join(candidateRule->id, *candidate);
    // While a connection exists, a move would interrupt agents that may be at work, so it waits.
    if (context.current) return WiFiDecision::wait(candidateRule->id, *candidate);
    if (!context.lastConnected) return WiFiDecision::wait(candidateRule->id, *candidate);
    // The connection was lost: going back to the last network needs no wait.
    if (text::canonicallyEqual(*context.lastConnected, *candidate)) {
        return WiFiDecision::join(candidateRule->id, *candidate);
    }
    // The last network need not be the first choice: it may be rejoined at once if an enabled rule
    // that applies lists it.
    if (const auto back = reconnectRule(*context.lastConnected, preferences, *set, context)) {
        return WiFiDecision::join(back->id, *context.lastConnected);
    }
    return WiFiDecision::wait(candidateRule->id, *candidate);
}

NetworkSelection decision(const WiFiPreferences& preferences, const PlatformContext& context,
                          const std::set<std::string>& missingPasswords) {
    WiFiDecision first = decision(preferences, context);
    const bool moves = first.kind == WiFiDecision::Kind::wait || first.kind == WiFiDecision::Kind::join;
    if (!moves || !text::canonicallyContains(missingPasswords, first.network)) return {std::move(first), std::nullopt};
    PlatformContext without = context;
    // All missing networks are excluded, not just the first, so the second decision cannot wait
    // for or join another one without a password. It can still be connected, since the current
    // network is accepted even when excluded.
    without.excluded.insert(missingPasswords.begin(), missingPasswords.end());
    return {decision(preferences, without), first.network};
}

std::optional<WiFiRule> reconnectRule(const std::string& network, const WiFiPreferences& prefs, const WiFiRuleSet& set,
                                      const PlatformContext& context) {
    // Being reachable is required here as well, which keeps excluded networks from returning
    // through the reconnect path.
    if (!usable(prefs, network) || !reachable(network, context)) return std::nullopt;
    for (const auto& rule : set.rules) {
        if (!rule.enabled) continue;
        bool lists = false;
        for (const auto& n : rule.networks) lists = lists || text::canonicallyEqual(n, network);
        if (lists && applies(rule, context)) return rule;
    }
    return std::nullopt;
}

}  // namespace tovrin::WiFiPolicy
