// Evaluation of condition trees against a context, and the tree queries.
#include "TovrinModel/PlatformContext.hpp"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "TovrinModel/UnicodeText.hpp"

namespace tovrin {

namespace {

using P = PlatformPredicate;

// Joins three-valued results, letting a decisive one outweigh an unknown. Under "all", {false,
// unknown} is false because no answer could rescue it, but {true, unknown} stays unknown. An empty
// group sets no flag, so "all" and "none" give true and "any" gives false.
std::optional<bool> joinGroup(PlatformMatch match, const std::vector<std::optional<bool>>& results) {
    bool anyTrue = false, anyFalse = false, anyUnknown = false;
    for (const auto& r : results) {
        if (!r) anyUnknown = true;
        else if (*r) anyTrue = true;
        else anyFalse = true;
    }
    switch (match) {
    case PlatformMatch::all:
        if (anyFalse) return false;
        if (anyUnknown) return std::nullopt;
        return true;
    case PlatformMatch::any:
        if (anyTrue) return true;
        if (anyUnknown) return std::nullopt;
        return false;
    case PlatformMatch::none:
        if (anyTrue) return false;
        if (anyUnknown) return std::nullopt;
        return true;
    }
    return std::nullopt;
}

// Visitor with one overload for each predicate case. It only borrows the context and lives for a
// single visit.
struct Evaluator {
    const PlatformContext& context;

    std::optional<bool> operator()(const P::Group& g) const {
        std::vector<std::optional<bool>> results;
        results.reserve(g.conditions.size());
        // Goes back through matches, so nested groups are joined from the inside out. Every member
        // is evaluated, even once the outcome is settled.
        for (const auto& member : g.conditions) results.push_back(member.predicate.matches(context));
        return joinGroup(g.match, results);
    }

    std::optional<bool> operator()(const P::Time& t) const {
        const auto parts = context.calendar.components(context.date);
        const std::int64_t m = std::int64_t{parts.hour} * 60 + parts.minute;
        // Equal ends mean an empty window. Without this line they would reach the last return,
        // which would then hold at every minute.
        if (t.start == t.end) return false;
        if (t.start < t.end) return t.start <= m && m < t.end;
        // The window crosses midnight. With start 1320 (22:00) and end 360 (06:00), 23:30 is
        // minute 1410 and matches, 05:00 is 300 and matches, and 12:00 is 720 and does not.
        return m >= t.start || m < t.end;
    }

    std::optional<bool> operator()(const P::Weekdays& w) const {
        // Uses the weekday of the moment itself, so after midnight the new day counts. When the
        // calendar cannot tell, the weekday is 0, which gives false for a set of 1 to 7 and not
        // unknown.
        return w.days.count(context.calendar.components(context.date).weekday) > 0;
    }

    // Treats the fix as a circle of radius a: true when it lies wholly inside the place, false
    // when the two circles are apart, unknown when they partly overlap. For a place of 100 m and
    // an accuracy of 30 m, a distance of 60 gives true (90 fits in 100), 150 gives false (120
    // exceeds 100), and 90 gives unknown.
    std::optional<bool> operator()(const P::Place& p) const {
        if (!p.place || !context.location) return std::nullopt;
        const PlatformPlace& place = *p.place;
        const PlatformPlace& fix = *context.location;
        const double d = geodesicDistance(place.latitude, place.longitude, fix.latitude, fix.longitude);
        const double a = fix.radius;
        const double r = place.radius;
        // With a NaN anywhere neither comparison holds: unknown.
        if (r >= d + a) return true;
        if (d - a > r) return false;
        return std::nullopt;
    }

    std::optional<bool> operator()(const P::Nearby& n) const {
        // An empty set of networks is still an answer when it was observed: the network is not in
        // range, hence false.
        if (n.ssid.empty() || !context.networksObserved) return std::nullopt;
        return text::canonicallyContains(context.nearby, n.ssid);
    }

    std::optional<bool> operator()(const P::PluggedIn& p) const {
        if (!context.onAC) return std::nullopt;
        return *context.onAC == p.onAC;
    }

    std::optional<bool> operator()(const P::Display& d) const {
        // Displays have no unknown state in the context, so an empty set counts as none connected.
        if (d.name.empty()) return std::nullopt;
        return text::canonicallyContains(context.displays, d.name);
    }

    std::optional<bool> operator()(const P::Application& a) const {
        // A missing set is unknown, but an empty one says that nothing runs, which satisfies a
        // predicate with running false.
        if (a.identifier.empty() || !context.runningApplications) return std::nullopt;
        const bool present = text::canonicallyContains(*context.runningApplications, a.identifier);
        return present == a.running;
    }

    std::optional<bool> operator()(const P::Process& p) const {
        if (context.processStates.empty() || p.path.empty()) return std::nullopt;
        auto entry = context.processStates.find(p.path);
        if (entry == context.processStates.end()) {
            // The exact lookup missed, so scan for a key that spells the same path in another
            // canonically equivalent form.
            entry = std::find_if(context.processStates.begin(), context.processStates.end(),
                                 [&](const auto& kv) { return text::canonicallyEqual(kv.first, p.path); });
        }
        // A path without an entry stays unknown even when the predicate asks for it not to run.
        if (entry == context.processStates.end()) return std::nullopt;
        return entry->second == p.running;
    }

    std::optional<bool> operator()(const P::AgentIdle& a) const {
        if (!context.agentIdle) return std::nullopt;
        return *context.agentIdle == a.idle;
    }
};

// Whether the tree holds a leaf of case Leaf, stopping at the first hit.
template <class Leaf>
bool holds(const P& predicate) {
    if (std::holds_alternative<Leaf>(predicate.value())) return true;
    if (const auto* g = std::get_if<P::Group>(&predicate.value())) {
        for (const auto& member : g->conditions) {
            if (holds<Leaf>(member.predicate)) return true;
        }
    }
    return false;
}

// Adds to `out` without clearing it, so the recursion gathers the whole tree into one set and a
// path named twice appears once.
void collectPaths(const P& predicate, std::set<std::string>& out) {
    if (const auto* p = std::get_if<P::Process>(&predicate.value())) {
        if (!p->path.empty()) out.insert(p->path);
    } else if (const auto* g = std::get_if<P::Group>(&predicate.value())) {
        for (const auto& member : g->conditions) collectPaths(member.predicate, out);
    }
}

}  // namespace

Calendar Calendar::current() {
    // ICU hands over ownership of the detected zone, so the unique_ptr must free it.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    if (zone) zone->getID(id);
    std::string name;
    id.toUTF8String(name);
    return Calendar(name.empty() ? std::string("GMT") : name);
}

Calendar::Components Calendar::components(ReferenceDate date) const {
    Components parts;
    const double unixSeconds = ReferenceClock::unixSeconds(date);
    // A NaN or infinite date returns the zero defaults: midnight, with weekday 0.
    if (!std::isfinite(unixSeconds)) return parts;
    UErrorCode status = U_ZERO_ERROR;
    // The calendar adopts the zone created here and deletes it, so it must not be freed
    // separately.
    icu::GregorianCalendar calendar(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(timeZoneID_))), status);
    if (U_FAILURE(status)) return parts;
    // ICU counts milliseconds since 1970. Rounding down keeps earlier moments in their own second:
    // -0.5 becomes -1, which is 23:59:59 in GMT and not midnight.
    calendar.setTime(std::floor(unixSeconds) * 1000.0, status);
    if (U_FAILURE(status)) return parts;
    // Each field gets a fresh status, since ICU calls do nothing once handed a failed one and a
    // single failure would zero the later fields too.
    UErrorCode s = U_ZERO_ERROR;
    const int hour = calendar.get(UCAL_HOUR_OF_DAY, s);
    if (U_SUCCESS(s)) parts.hour = hour;
    s = U_ZERO_ERROR;
    const int minute = calendar.get(UCAL_MINUTE, s);
    if (U_SUCCESS(s)) parts.minute = minute;
    s = U_ZERO_ERROR;
    const int weekday = calendar.get(UCAL_DAY_OF_WEEK, s);
    if (U_SUCCESS(s)) parts.weekday = weekday;
    return parts;
}

// Haversine formula on angles in degrees. One degree of latitude comes to about 111195 metres.
// Longitudes need no wrapping, because the squared sine of half the difference is the same for 358
// degrees as for 2.
double geodesicDistance(double latitude1, double longitude1, double latitude2, double longitude2) {
    constexpr double earthMeanRadius = 6371008.8;
    constexpr double degrees = M_PI / 180.0;
    const double phi1 = latitude1 * degrees;
    const double phi2 = latitude2 * degrees;
    const double dPhi = (latitude2 - latitude1) * degrees;
    const double dLambda = (longitude2 - longitude1) * degrees;
    double h = std::sin(dPhi / 2) * std::sin(dPhi / 2) +
               std::cos(phi1) * std::cos(phi2) * std::sin(dLambda / 2) * std::sin(dLambda / 2);
    if (h > 1.0) h = 1.0;  // rounding near antipodes; a NaN stays NaN
    return 2 * earthMeanRadius * std::asin(std::sqrt(h));
}

std::optional<bool> PlatformPredicate::matches(const PlatformContext& context) const {
    return std::visit(Evaluator{context}, value_);
}

bool PlatformPredicate::requiresAgent() const { return holds<AgentIdle>(*this); }
bool PlatformPredicate::needsNetworks() const { return holds<Nearby>(*this); }
// Only the case is tested, so a place predicate counts even before a place is chosen.
bool PlatformPredicate::needsLocation() const { return holds<Place>(*this); }

std::set<std::string> PlatformPredicate::processPaths() const {
    std::set<std::string> paths;
    collectPaths(*this, paths);
    return paths;
}

}  // namespace tovrin
