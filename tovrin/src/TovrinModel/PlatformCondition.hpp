#pragma once
// Condition trees that switch scenes and Wi-Fi rules on: a condition is an
// identified predicate; a predicate is a leaf test or a group joining further
// conditions under "all", "any" or "none". Plain values, compared by value.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/Uuid.hpp"

namespace tovrin {

struct PlatformContext;
struct PlatformCondition;

enum class PlatformMatch {
    all,
    any,
    none,
};

inline constexpr std::array<PlatformMatch, 3> allPlatformMatches{PlatformMatch::all, PlatformMatch::any,
                                                                 PlatformMatch::none};

std::string_view rawValue(PlatformMatch match);
std::optional<PlatformMatch> platformMatchFromRawValue(std::string_view text);

// A circle on the Earth: a place to be at, or the Mac's own location fix
// (then `radius` is the fix's horizontal accuracy and `name` is none).
struct PlatformPlace {
    double latitude = 0;
    double longitude = 0;
    double radius = 0;  // metres
    std::optional<std::string> name;

    friend bool operator==(const PlatformPlace&, const PlatformPlace&) = default;
};

class PlatformPredicate {
public:
    struct Group {
        PlatformMatch match;
        std::vector<PlatformCondition> conditions;
    };
    // Minutes after local midnight; start inclusive, end exclusive; a start
    // later than the end runs across midnight.
    struct Time {
        std::int64_t start;
        std::int64_t end;
    };
    // Gregorian weekday numbers: 1 Sunday ... 7 Saturday.
    struct Weekdays {
        std::set<std::int64_t> days;
    };
    // None while the user has not chosen a place.
    struct Place {
        std::optional<PlatformPlace> place;
    };
    struct Nearby {
        std::string ssid;
    };
    // true: on mains power; false: on battery.
    struct PluggedIn {
        bool onAC;
    };
    struct Display {
        std::string name;
    };
    struct Application {
        std::string identifier;
        bool running;
    };
    struct Process {
        std::string path;
        bool running;
    };
    // true: no coding agent is working; false: one is.
    struct AgentIdle {
        bool idle;
    };

    // Case order is the order of the JSON case keys.
    using Value = std::variant<Group, Time, Weekdays, Place, Nearby, PluggedIn, Display, Application, Process, AgentIdle>;

    PlatformPredicate(Value value) : value_(std::move(value)) {}
    // From one case, e.g. PlatformPredicate(PlatformPredicate::Time{540, 750}).
    template <class Case>
        requires(!std::is_same_v<std::decay_t<Case>, Value> && !std::is_same_v<std::decay_t<Case>, PlatformPredicate> &&
                 std::is_constructible_v<Value, Case &&>)
    PlatformPredicate(Case&& c) : value_(std::forward<Case>(c)) {}

    static PlatformPredicate group(PlatformMatch match, std::vector<PlatformCondition> conditions);
    static PlatformPredicate time(std::int64_t start, std::int64_t end) { return Time{start, end}; }
    static PlatformPredicate weekdays(std::set<std::int64_t> days) { return Weekdays{std::move(days)}; }
    static PlatformPredicate place(std::optional<PlatformPlace> place) { return Place{std::move(place)}; }
    static PlatformPredicate nearby(std::string ssid) { return Nearby{std::move(ssid)}; }
    static PlatformPredicate pluggedIn(bool onAC) { return PluggedIn{onAC}; }
    static PlatformPredicate display(std::string name) { return Display{std::move(name)}; }
    static PlatformPredicate application(std::string identifier, bool running) {
        return Application{std::move(identifier), running};
    }
    static PlatformPredicate process(std::string path, bool running) { return Process{std::move(path), running}; }
    static PlatformPredicate agentIdle(bool idle) { return AgentIdle{idle}; }

    const Value& value() const { return value_; }
    Value& value() { return value_; }

    // Evaluation against observed facts: true, false, or none for unknown.
    std::optional<bool> matches(const PlatformContext& context) const;

    // Whether the tree holds, at any depth, an agentIdle, a nearby or a place
    // predicate (whatever the match of the groups above it).
    bool requiresAgent() const;
    bool needsNetworks() const;
    bool needsLocation() const;
    // Every non-empty executable path named by a process predicate.
    std::set<std::string> processPaths() const;

    friend bool operator==(const PlatformPredicate& a, const PlatformPredicate& b);

private:
    Value value_;
};

struct PlatformCondition {
    Uuid id;
    PlatformPredicate predicate;

    // A new condition with a fresh random id.
    explicit PlatformCondition(PlatformPredicate predicate) : id(Uuid::random()), predicate(std::move(predicate)) {}
    PlatformCondition(Uuid id, PlatformPredicate predicate) : id(id), predicate(std::move(predicate)) {}

    friend bool operator==(const PlatformCondition& a, const PlatformCondition& b) {
        return a.id == b.id && a.predicate == b.predicate;
    }
};

coding::Json toJson(PlatformMatch match);
coding::Json toJson(const PlatformPlace& place);
coding::Json toJson(const PlatformPredicate& predicate);
coding::Json toJson(const PlatformCondition& condition);

namespace coding {
template <>
PlatformMatch fromJson<PlatformMatch>(const Json& value);
template <>
PlatformPlace fromJson<PlatformPlace>(const Json& value);
template <>
PlatformPredicate fromJson<PlatformPredicate>(const Json& value);
template <>
PlatformCondition fromJson<PlatformCondition>(const Json& value);
}  // namespace coding

}  // namespace tovrin
