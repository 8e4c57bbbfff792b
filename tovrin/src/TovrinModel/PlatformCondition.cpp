/*
 * Converts condition trees to and from JSON and compares them by value. A predicate is written as
 * an object whose one member is keyed by its case, with the case's fields in the object below it.
 * Encoding goes from condition to predicate to payload, and a group's payload calls toJson again
 * for its members. Decoding mirrors this through the fromJson specialisations and decodeCase, so
 * both recurse as deep as the tree. A DecodingError thrown at any depth leaves through all the
 * levels above, so no partial tree is returned.
 */
#include "TovrinModel/PlatformCondition.hpp"

#include <type_traits>

namespace tovrin {

using coding::DecodingError;
using coding::Json;

namespace {

// Position ties three things together: entry i names alternative i of PlatformPredicate::Value and
// is read by case i of decodeCase. Weekdays, for example, has variant index 2, is written under
// "weekdays" and comes back through case 2. Adding or moving a case means changing all three
// alike, since a mismatch in order still compiles.
constexpr std::array<std::string_view, 10> caseKeys{"group",   "time",        "weekdays",    "place",   "nearby",
                                                    "pluggedIn", "display", "application", "process", "agentIdle"};

// Members are compared in order and with their ids, so the same conditions in another order make
// an unequal group.
bool sameCase(const PlatformPredicate::Group& a, const PlatformPredicate::Group& b) {
    return a.match == b.match && a.conditions == b.conditions;
}
bool sameCase(const PlatformPredicate::Time& a, const PlatformPredicate::Time& b) {
    return a.start == b.start && a.end == b.end;
}
bool sameCase(const PlatformPredicate::Weekdays& a, const PlatformPredicate::Weekdays& b) { return a.days == b.days; }
// Two places not yet chosen are equal, as both optionals are empty.
bool sameCase(const PlatformPredicate::Place& a, const PlatformPredicate::Place& b) { return a.place == b.place; }
// Names compare byte for byte here, while evaluation matches them canonically, so predicates with
// equivalent spellings can be unequal and still evaluate alike.
bool sameCase(const PlatformPredicate::Nearby& a, const PlatformPredicate::Nearby& b) { return a.ssid == b.ssid; }
bool sameCase(const PlatformPredicate::PluggedIn& a, const PlatformPredicate::PluggedIn& b) {
    return a.onAC == b.onAC;
}
bool sameCase(const PlatformPredicate::Display& a, const PlatformPredicate::Display& b) { return a.name == b.name; }
bool sameCase(const PlatformPredicate::Application& a, const PlatformPredicate::Application& b) {
    return a.identifier == b.identifier && a.running == b.running;
}
bool sameCase(const PlatformPredicate::Process& a, const PlatformPredicate::Process& b) {
    return a.path == b.path && a.running == b.running;
}
bool sameCase(const PlatformPredicate::AgentIdle& a, const PlatformPredicate::AgentIdle& b) {
    return a.idle == b.idle;
}

// Recurses through toJson for each member and keeps their order, which equality depends on.
Json payload(const PlatformPredicate::Group& g) {
    Json members = Json::array();
    for (const auto& c : g.conditions) members.push_back(toJson(c));
    Json o = Json::object();
    o["_0"] = toJson(g.match);
    o["_1"] = std::move(members);
    return o;
}
Json payload(const PlatformPredicate::Time& t) {
    Json o = Json::object();
    o["start"] = t.start;
    o["end"] = t.end;
    return o;
}
Json payload(const PlatformPredicate::Weekdays& w) {
    Json days = Json::array();
    // The set iterates in ascending order, so days inserted as 7, 2 are written as [2, 7].
    for (auto d : w.days) days.push_back(d);
    Json o = Json::object();
    o["_0"] = std::move(days);
    return o;
}
Json payload(const PlatformPredicate::Place& p) {
    Json o = Json::object();
    // A place not yet chosen leaves the key out, and the empty object decodes to none again.
    if (p.place) o["_0"] = toJson(*p.place);
    return o;
}
Json single(Json value) {
    Json o = Json::object();
    o["_0"] = std::move(value);
    return o;
}
Json payload(const PlatformPredicate::Nearby& n) { return single(n.ssid); }
Json payload(const PlatformPredicate::PluggedIn& p) { return single(p.onAC); }
Json payload(const PlatformPredicate::Display& d) { return single(d.name); }
Json payload(const PlatformPredicate::Application& a) {
    Json o = Json::object();
    o["identifier"] = a.identifier;
    o["running"] = a.running;
    return o;
}
Json payload(const PlatformPredicate::Process& p) {
    Json o = Json::object();
    o["path"] = p.path;
    o["running"] = p.running;
    return o;
}
Json payload(const PlatformPredicate::AgentIdle& a) { return single(a.idle); }

// `index` is a position in caseKeys and `body` the object found under that key. Fields are read
// under the same names the payload overloads write.
PlatformPredicate decodeCase(std::size_t index, const Json& body) {
    using P = PlatformPredicate;
    switch (index) {
    case 0: {
        const auto match = coding::fromJson<PlatformMatch>(coding::requireKey(body, "_0"));
        std::vector<PlatformCondition> members;
        for (const auto& m : coding::requireArray(coding::requireKey(body, "_1"), "an array")) {
            // Recurses through the condition and predicate decoders, so a group may hold further
            // groups.
            members.push_back(coding::fromJson<PlatformCondition>(m));
        }
        return P::group(match, std::move(members));
    }
    case 1:
        return P::time(coding::decodeInteger(coding::requireKey(body, "start")),
                       coding::decodeInteger(coding::requireKey(body, "end")));
    case 2: {
        // Repeated numbers collapse: [2, 2, 6] becomes {2, 6}.
        std::set<std::int64_t> days;
        for (const auto& d : coding::requireArray(coding::requireKey(body, "_0"), "an array")) {
            days.insert(coding::decodeInteger(d));
        }
        return P::weekdays(std::move(days));
    }
    case 3: {
        // A null pointer here means no place was chosen, the counterpart of the key that payload
        // leaves out.
        const Json* place = coding::optionalKey(body, "_0");
        return P::place(place ? std::optional(coding::fromJson<PlatformPlace>(*place)) : std::nullopt);
    }
    case 4:
        return P::nearby(coding::decodeString(coding::requireKey(body, "_0")));
    case 5:
        return P::pluggedIn(coding::decodeBool(coding::requireKey(body, "_0")));
    case 6:
        return P::display(coding::decodeString(coding::requireKey(body, "_0")));
    case 7:
        return P::application(coding::decodeString(coding::requireKey(body, "identifier")),
                              coding::decodeBool(coding::requireKey(body, "running")));
    case 8:
        return P::process(coding::decodeString(coding::requireKey(body, "path")),
                          coding::decodeBool(coding::requireKey(body, "running")));
    // Index 9, agentIdle. The caller passes only positions in caseKeys, so nothing higher arrives.
    default:
        return P::agentIdle(coding::decodeBool(coding::requireKey(body, "_0")));
    }
}

}  // namespace

std::string_view rawValue(PlatformMatch match) {
    switch (match) {
    case PlatformMatch::all: return "all";
    case PlatformMatch::any: return "any";
    case PlatformMatch::none: return "none";
    }
    return "all";
}

// Exact, case-sensitive match, so "All" gives none.
std::optional<PlatformMatch> platformMatchFromRawValue(std::string_view text) {
    for (auto m : allPlatformMatches) {
        if (rawValue(m) == text) return m;
    }
    return std::nullopt;
}

// PlatformCondition is only forward-declared where the header declares this, because it contains a
// predicate itself. Here the vector's element type is complete.
PlatformPredicate PlatformPredicate::group(PlatformMatch match, std::vector<PlatformCondition> conditions) {
    return Group{match, std::move(conditions)};
}

bool operator==(const PlatformPredicate& a, const PlatformPredicate& b) {
    // Must come before the visit: with differing cases, std::get below would throw
    // std::bad_variant_access.
    if (a.value_.index() != b.value_.index()) return false;
    return std::visit(
        [&](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            return sameCase(left, std::get<T>(b.value_));
        },
        a.value_);
}

coding::Json toJson(PlatformMatch match) { return std::string(rawValue(match)); }

coding::Json toJson(const PlatformPlace& place) {
    Json o = Json::object();
    o["latitude"] = coding::encodeNumber(place.latitude);
    o["longitude"] = coding::encodeNumber(place.longitude);
    o["radius"] = coding::encodeNumber(place.radius);
    // An absent name is left out rather than written as null, and decoding leaves it empty again.
    if (place.name) o["name"] = *place.name;
    return o;
}

coding::Json toJson(const PlatformPredicate& predicate) {
    Json o = Json::object();
    // The index picks the key and the visit picks the payload overload, so both follow from the
    // same active case.
    o[std::string(caseKeys[predicate.value().index()])] =
        std::visit([](const auto& c) { return payload(c); }, predicate.value());
    return o;
}

coding::Json toJson(const PlatformCondition& condition) {
    Json o = Json::object();
    o["id"] = coding::encodeUuid(condition.id);
    o["predicate"] = toJson(condition.predicate);
    return o;
}

namespace coding {

template <>
PlatformMatch fromJson<PlatformMatch>(const Json& value) {
    // decodeString runs first, so the message below can take the value as a string.
    const auto match = platformMatchFromRawValue(decodeString(value));
    if (!match) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "Cannot initialize PlatformMatch from invalid String value " + value.get<std::string>());
    }
    return *match;
}

template <>
PlatformPlace fromJson<PlatformPlace>(const Json& value) {
    requireObject(value, "a place object");
    PlatformPlace place;
    place.latitude = decodeDouble(requireKey(value, "latitude"));
    place.longitude = decodeDouble(requireKey(value, "longitude"));
    place.radius = decodeDouble(requireKey(value, "radius"));
    if (const Json* name = optionalKey(value, "name")) place.name = decodeString(*name);
    return place;
}

template <>
PlatformPredicate fromJson<PlatformPredicate>(const Json& value) {
    requireObject(value, "a predicate object");
    std::optional<std::size_t> found;
    std::size_t count = 0;
    // Looks at every key instead of stopping at the first, so that two cases in one object are
    // noticed. An object with no case key or with both "time" and "place" is rejected, while a key
    // outside caseKeys is ignored.
    for (std::size_t i = 0; i < caseKeys.size(); ++i) {
        if (value.contains(caseKeys[i])) {
            ++count;
            found = i;
        }
    }
    if (count != 1) throw DecodingError(DecodingError::Kind::typeMismatch, std::string(invalidCaseKeyCount));
    // A count of one means `found` was set, so it can be dereferenced.
    const Json& body = requireObject(value.at(std::string(caseKeys[*found])), "a payload object");
    return decodeCase(*found, body);
}

template <>
PlatformCondition fromJson<PlatformCondition>(const Json& value) {
    requireObject(value, "a condition object");
    // The stored id is kept. The one-argument constructor would draw a random one, and since
    // equality includes ids, a decoded condition would no longer equal the one encoded.
    const Uuid id = decodeUuid(requireKey(value, "id"));
    return PlatformCondition(id, fromJson<PlatformPredicate>(requireKey(value, "predicate")));
}

}  // namespace coding

}  // namespace tovrin
