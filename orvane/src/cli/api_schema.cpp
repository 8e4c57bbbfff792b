#include "cli/api_schema.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "cli/print.hpp"

namespace orvane::cli::api_schema {

namespace embedded {
// Generated at build time from orvane/src/cli/api_schema.json (scripts/embed-bytes.cmake).
extern const char schema_text[];
extern const std::size_t schema_text_size;
}  // namespace embedded

namespace {

using support::json::Value;

// An optional "(", a word boundary, then "A:" and digits, "C1a-"/"C1b-" and digits, or D, Q or
// N and digits, then an optional ")"; or "§" and dotted digits. ICU's \b and \d are Unicode-aware.
constexpr std::string_view TICKET_PATTERN = R"(\(?\b(?:A:\d+|C1[ab]-\d+|[DQN]\d+)\)?|§\d+(?:\.\d+)*)";

const icu::RegexPattern& ticket_pattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(icu::StringPiece(TICKET_PATTERN.data(), static_cast<std::int32_t>(TICKET_PATTERN.size()))),
            0, where, status));
        // A fixed expression: it compiles, or the program is broken.
        if (U_FAILURE(status) || !compiled) std::abort();
        return compiled;
    }();
    return *pattern;
}

bool is_internal(const Value& member) {
    if (!member.is_object()) return false;
    const auto marked = [&member](const char* key) {
        const auto it = member.find(key);
        return it != member.end() && it->is_string() && it->get_ref<const std::string&>() == "internal";
    };
    return marked("x-visibility") || marked("x-stability");
}

constexpr std::string_view DEFS_PREFIX = "#/$defs/";

// What every match of the pattern holds: "§", "A:", "C1", or D, Q or N before a digit (an ASCII
// one, or a byte of a longer character, which may be a digit of another script). Texts without
// any, which is every description of the embedded document, never touch the expression engine,
// whose start-up is most of a run's cost.
bool may_hold_ticket_reference(std::string_view text) {
    if (text.find("\xC2\xA7") != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const char c = text[i];
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if ((c == 'A' && next == ':') || (c == 'C' && next == '1')) return true;
        if ((c == 'D' || c == 'Q' || c == 'N') && ((next >= '0' && next <= '9') || next >= 0x80)) return true;
    }
    return false;
}

}  // namespace

std::string_view embedded_text() { return {embedded::schema_text, embedded::schema_text_size}; }

namespace public_part {

std::string without_ticket_references(std::string_view text) {
    if (!may_hold_ticket_reference(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const auto input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(ticket_pattern().matcher(input, status));
    if (U_FAILURE(status) || !matcher) return std::string(text);
    const auto replaced = matcher->replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    replaced.toUTF8String(out);
    return out;
}

void strip(Value& value) {
    if (value.is_array()) {
        for (auto& element : value) strip(element);
        return;
    }
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end();) {
        if (is_internal(*it)) {
            it = value.erase(it);
        } else {
            ++it;
        }
    }
    if (const auto description = value.find("description"); description != value.end() && description->is_string()) {
        *description = without_ticket_references(description->get_ref<const std::string&>());
    }
    for (auto& [key, member] : value.items()) strip(member);
    const auto required = value.find("required");
    if (required == value.end() || !required->is_array()) return;
    const auto properties = value.find("properties");
    Value kept = Value::array();
    for (auto& name : *required) {
        const std::string text = name.is_string() ? name.get<std::string>() : std::string();
        if (properties != value.end() && properties->is_object() && properties->contains(text)) kept.push_back(std::move(name));
    }
    *required = std::move(kept);
}

void refs(const Value& value, const Value& definitions, std::set<std::string>& names) {
    if (value.is_array()) {
        for (const auto& element : value) refs(element, definitions, names);
        return;
    }
    if (!value.is_object()) return;
    if (const auto ref = value.find("$ref"); ref != value.end() && ref->is_string()) {
        const auto& target = ref->get_ref<const std::string&>();
        if (target.starts_with(DEFS_PREFIX)) {
            std::string name = target.substr(DEFS_PREFIX.size());
            if (!names.contains(name)) {
                names.insert(name);
                if (definitions.is_object()) {
                    if (const auto definition = definitions.find(name); definition != definitions.end())
                        refs(*definition, definitions, names);
                }
            }
        }
    }
    for (const auto& [key, member] : value.items()) refs(member, definitions, names);
}

}  // namespace public_part

void to_public(Value& document) {
    public_part::strip(document);
    if (!document.is_object()) return;
    Value definitions = std::exchange(document["$defs"], Value(nullptr));
    std::set<std::string> names;
    public_part::refs(document, definitions, names);
    Value kept = Value::object();
    if (definitions.is_object()) {
        for (const auto& name : names) {
            if (const auto definition = definitions.find(name); definition != definitions.end())
                kept[name] = std::move(*definition);
        }
    }
    document["$defs"] = std::move(kept);
}

tl::expected<std::string, std::string> render(bool public_only) {
    auto document = support::json::parse_value(embedded_text(), support::json::Duplicates::Fail);
    if (!document) return tl::make_unexpected(std::string("embedded orp schema is JSON"));
    if (public_only) to_public(*document);
    auto text = support::json::write(*document, support::json::Layout::Pretty);
    text += '\n';
    return text;
}

tl::expected<void, std::string> print(bool public_only) {
    auto text = render(public_only);
    if (!text) return tl::make_unexpected(std::move(text.error()));
    text->pop_back();  // print_written ends the text with its own newline
    return print_written(std::move(*text));
}

}  // namespace orvane::cli::api_schema
