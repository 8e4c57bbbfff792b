// `orvane api schema`: the embedded asset and its canonical form, the public filter's cases, the
// document's structure, and real output of the program checked against its definitions.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agents_home.hpp"
#include "cli/api_schema.hpp"
#include "orvane_run.hpp"
#include "support/json.hpp"
#include "testing/fixture.hpp"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
using cli_testing::OrvaneHome;
using cli_testing::Ran;
using support::json::Value;

// Read from the source tree when the test runs, so it can be compared with the copy that was built
// into the program.
const fs::path SCHEMA_ASSET = fs::path(TOVRIN_SOURCE_DIR) / "orvane/src/cli/api_schema.json";

// Parses strictly: a key written twice in one object is an error, not a silent overwrite. A
// failure is thrown, which ends the calling test with the parser's message and spares each caller
// a check.
Value schema_json(std::string_view text) {
    auto value = support::json::parse_value(text, support::json::Duplicates::Fail);
    if (!value) throw std::runtime_error(value.error());
    return std::move(*value);
}

// Parses afresh on each call and returns a value of its own, so a test may change its copy without
// touching another's.
Value embedded_document() { return schema_json(api_schema::embedded_text()); }

// Two separate comparisons. Parsing the file and writing it again must give the same bytes, which
// fixes indent and key order; the final newline is added here because it is expected in the file
// beyond the writer's output. Then the embedded text must equal the file, which fails when the
// file was edited but the program was not rebuilt.
TEST(ApiSchemaAsset, IsInTheWritersFormAndEmbeddedByteForByte) {
    const std::string asset = testing::read_file(SCHEMA_ASSET);
    EXPECT_EQ(support::json::write(schema_json(asset), support::json::Layout::Pretty) + "\n", asset)
        << "orvane/src/cli/api_schema.json is not in the form the program prints (two-space indent, keys in byte "
           "order, a final newline). Rewrite it with: build/dev/orvane api schema > orvane/src/cli/api_schema.json "
           "(after a build that embeds the new text), or python3 -c 'import json,sys; "
           "print(json.dumps(json.load(sys.stdin), indent=2, sort_keys=True, ensure_ascii=False))' "
           "< orvane/src/cli/api_schema.json, then check the difference.";
    EXPECT_EQ(api_schema::embedded_text(), asset) << "the build embeds an older text; rebuild";
}

TEST(ApiSchemaProgram, PrintsTheAssetWithAndWithoutPretty) {
    OrvaneHome home;
    const std::string asset = testing::read_file(SCHEMA_ASSET);
    // The layout flag and an empty parameter object must both leave the output as it is, so the
    // three forms share one expected text.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"api", "schema"}, {"--pretty", "api", "schema"}, {"api", "schema", "{}"}}) {
        const Ran ran = home.run(args);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message below and not
        // both whole documents.
        EXPECT_TRUE(ran.out == asset) << "output differs from the asset for " << args.size() << " arguments";
    }
}

// Runs the program with --public and compares its output with the full embedded document: first
// the counts and names that must be gone, then the one definition that loses members, then that
// the remaining definitions are unchanged.
TEST(ApiSchemaProgram, PublicPartDropsInternalItemsAndWhatOnlyTheyUse) {
    OrvaneHome home;
    const Ran ran = home.run({"api", "schema", "--public"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const Value doc = schema_json(ran.out);
    EXPECT_EQ(support::json::write(doc, support::json::Layout::Pretty) + "\n", ran.out);

    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    // The comparison also fixes the order: keys are listed by byte value, so the two starting with
    // "$" come before the letters.
    EXPECT_EQ(keys, (std::vector<std::string>{"$defs", "$schema", "apiMajor", "apiMinor", "description", "frames",
                                              "methods", "title", "topics"}));
    // These counts go with the full document's in HasTheDescribedShape: 49 methods lose 10, 15
    // topics lose 1 and 142 definitions lose 8. The eight lost definitions are the ones named
    // below, and a change to the schema usually means adjusting both places.
    EXPECT_EQ(doc["methods"].size(), 39u);
    EXPECT_EQ(doc["topics"].size(), 14u);
    EXPECT_EQ(doc["$defs"].size(), 134u);
    for (const char* gone : {"agent.handoff", "task.done", "hook.stop", "hook.pre_tool_use", "hook.notification"})
        EXPECT_FALSE(doc["methods"].contains(gone)) << gone;
    EXPECT_FALSE(doc["topics"].contains("legacy.inbox"));
    for (const char* gone : {"HandoffParams", "HandoffResult", "HookParams", "HookResult", "LegacyInboxEvent",
                             "PreToolUseResult", "TaskDoneParams", "TaskDoneResult"})
        EXPECT_FALSE(doc["$defs"].contains(gone)) << gone;

    const Value full = embedded_document();
    const auto& row = doc["$defs"]["AgentRow"];
    const auto& full_row = full["$defs"]["AgentRow"];
    for (const char* internal : {"interruptedNotePending", "resumeCount", "stateReason"}) {
        EXPECT_TRUE(full_row["properties"].contains(internal)) << internal;
        EXPECT_FALSE(row["properties"].contains(internal)) << internal;
        // The full row must list the name as required, or its absence from the public row's list
        // would prove nothing. A name left in required without its property would make valid
        // output fail the public schema.
        EXPECT_TRUE(std::find(full_row["required"].begin(), full_row["required"].end(), Value(internal)) !=
                    full_row["required"].end());
        EXPECT_TRUE(std::find(row["required"].begin(), row["required"].end(), Value(internal)) == row["required"].end());
    }
    // With the three names checked above, the difference of exactly 3 shows that no other property
    // was dropped.
    EXPECT_EQ(row["properties"].size() + 3, full_row["properties"].size());
    // Nothing else changes: every kept definition except AgentRow is as in the full document.
    for (const auto& [name, definition] : doc["$defs"].items()) {
        if (name != "AgentRow") {
            EXPECT_EQ(definition, full["$defs"][name]) << name;
        }
    }
}

TEST(ApiSchemaDocument, HasTheDescribedShape) {
    const Value doc = embedded_document();
    EXPECT_EQ(doc["$defs"].size(), 142u);
    EXPECT_EQ(doc["methods"].size(), 49u);
    EXPECT_EQ(doc["topics"].size(), 15u);
    EXPECT_EQ(doc["title"], "orp/1");
    EXPECT_EQ(doc["apiMajor"], 1);
    EXPECT_EQ(doc["apiMinor"], 15);
    EXPECT_EQ(doc["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(doc["frames"]["request"]["$ref"], "#/$defs/Request");
    EXPECT_EQ(doc["methods"]["conversation.get"]["progress"]["$ref"], "#/$defs/ProgressFrame");
    EXPECT_EQ(doc["methods"]["events.subscribe"]["events"]["$ref"], "#/$defs/EventFrame");
    EXPECT_EQ(doc["methods"]["cost.get"]["result"]["$ref"], "#/$defs/CostData");
    EXPECT_EQ(doc["methods"]["session.stop"]["x-authz"]["verb"], "stop");

    std::size_t open_enums = 0, ceilings = 0;
    std::vector<std::string> problems;
    // Visits the whole document depth first, collecting problems instead of stopping at the first
    // one. It is a std::function because the lambda calls itself, and `at` grows into a
    // slash-separated path such as "/$defs/AgentRow/properties" for the messages.
    const std::function<void(const Value&, const std::string&)> walk = [&](const Value& v, const std::string& at) {
        if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], at + "/" + std::to_string(i));
            return;
        }
        if (!v.is_object()) return;
        if (v.contains("x-open-enum") && v["x-open-enum"] == true) ++open_enums;
        if (v.contains("$ref")) {
            const std::string target = v["$ref"].get<std::string>();
            // "#/$defs/" is 8 characters long, so substr(8) leaves the bare name:
            // "#/$defs/CostData" gives "CostData". The prefix is tested first, so shorter text
            // never reaches the substr.
            if (!target.starts_with("#/$defs/") || !doc["$defs"].contains(target.substr(8)))
                problems.push_back(at + ": unresolved " + target);
        }
        // The array test matters because the walk also enters the "properties" objects, where a
        // property may itself be named "required" and hold a schema object.
        if (v.contains("required") && v["required"].is_array()) {
            for (const auto& name : v["required"])
                if (!v.contains("properties") || !v["properties"].contains(name.get<std::string>()))
                    problems.push_back(at + ": required " + name.get<std::string>() + " has no property");
        }
        for (const auto& [key, member] : v.items()) walk(member, at + "/" + key);
    };
    walk(doc, "");
    for (const auto& [name, m] : doc["methods"].items()) {
        if (m["x-authz"].contains("minCeiling")) ++ceilings;
        const bool internal = m["x-stability"] == "internal";
        // The two markers must agree: a method whose stability is internal carries x-visibility,
        // and one with another stability does not carry it at all.
        EXPECT_EQ(internal, m.contains("x-visibility")) << name;
    }
    // Compared with an empty list so that a failure prints each problem with its path.
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(open_enums, 25u);
    EXPECT_EQ(ceilings, 6u);
    EXPECT_EQ(doc["$defs"]["ErrorCode"]["oneOf"].size(), 31u);

    // Every definition is reached from the frames, methods or topics.
    Value rest = doc;
    // The definitions are taken out of the starting value and passed only for lookup. Left in,
    // references between definitions would be collected as starting points, and a group that only
    // refers to itself would count as reached.
    rest.erase("$defs");
    std::set<std::string> names;
    api_schema::public_part::refs(rest, doc["$defs"], names);
    for (const auto& [name, definition] : doc["$defs"].items()) EXPECT_TRUE(names.contains(name)) << name << " is unreachable";
}

// ---- the filter ------------------------------------------------------------------------------

TEST(ApiSchemaFilter, StripCases) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    // A removed reference takes its parentheses along but leaves the spaces around it: "Fixed
    // (D12) in §4.2" becomes "Fixed  in " with two spaces inside and one at the end. A letter just
    // before it, as in "ID12" or "éD3", prevents a match, while non-ASCII digits count as digits.
    // In the required case "b" goes with its hidden property, "c" because it never had one, and 7
    // because it is not text.
    const std::vector<Case> cases{
        {"internal by x-visibility", R"({"a":{"x-visibility":"internal"},"b":{"x-visibility":"public"}})",
         R"({"b":{"x-visibility":"public"}})"},
        {"internal by x-stability", R"({"m":{"x":{"x-stability":"internal"},"y":{"x-stability":"preview"}}})",
         R"({"m":{"y":{"x-stability":"preview"}}})"},
        {"a marker that is not text, or a member that is not an object, stays",
         R"({"a":{"x-visibility":["internal"]},"b":"internal","x-stability":"internal"})",
         R"({"a":{"x-visibility":["internal"]},"b":"internal","x-stability":"internal"})"},
        {"inside arrays", R"([{"a":{"x-stability":"internal"}},1])", R"([{},1])"},
        {"ticket references", R"({"description":"Fixed (D12) in §4.2"})", R"({"description":"Fixed  in "})"},
        {"every kind of reference",
         R"({"description":"A:7 and (C1a-12) and C1b-3, Q4 N5 §1.2.3 §9"})",
         R"({"description":" and  and ,    "})"},
        {"no word boundary, no reference", R"({"description":"ID12 xD3 C1c-4 §x"})",
         R"({"description":"ID12 xD3 C1c-4 §x"})"},
        {"Unicode digits and letters", R"({"description":"D١٢ éD3"})", R"({"description":" éD3"})"},
        {"a description that is not text stays", R"({"description":{"text":"D12"}})",
         R"({"description":{"text":"D12"}})"},
        {"required follows the properties",
         R"({"properties":{"a":{},"b":{"x-visibility":"internal"}},"required":["a","b","c",7]})",
         R"({"properties":{"a":{}},"required":["a"]})"},
        {"required without properties empties", R"({"required":["a"]})", R"({"required":[]})"},
        {"a required that is not an array stays", R"({"properties":{},"required":"a"})",
         R"({"properties":{},"required":"a"})"},
    };
    for (const auto& c : cases) {
        // Not const, since strip edits the value in place. The results are compared as parsed
        // values, so spacing in the case texts does not matter.
        Value value = schema_json(c.input);
        api_schema::public_part::strip(value);
        EXPECT_EQ(value, schema_json(c.expected)) << c.name << ": " << value.dump();
    }
}

TEST(ApiSchemaFilter, RefsCases) {
    struct Case {
        const char* name;
        const char* value;
        const char* definitions;
        std::set<std::string> expected;
    };
    // Collected names are a set, and that is what ends the cycle: A leads to B, B leads back to A,
    // and the result is A and B without C. A name is collected even when no definition has it, and
    // only text that begins with "#/$defs/" under a "$ref" key counts, so "other#/$defs/A" and a
    // plain member holding such text give nothing.
    const std::vector<Case> cases{
        {"a self-reference is collected once", R"({"$ref":"#/$defs/A"})", R"({"A":{"items":{"$ref":"#/$defs/A"}}})", {"A"}},
        {"a cycle ends", R"([{"$ref":"#/$defs/A"}])",
         R"({"A":{"$ref":"#/$defs/B"},"B":{"p":{"$ref":"#/$defs/A"}},"C":{}})", {"A", "B"}},
        {"a missing target is named and reaches nothing", R"({"x":{"$ref":"#/$defs/Nope"}})", R"({"A":{}})", {"Nope"}},
        {"the empty name", R"({"$ref":"#/$defs/"})", R"({})", {""}},
        {"other references are not followed", R"({"$ref":"#/frames/x","y":{"$ref":"other#/$defs/A"},"z":"#/$defs/A"})",
         R"({"A":{}})", {}},
        {"a definition's own references and siblings", R"({"$ref":"#/$defs/A","k":{"$ref":"#/$defs/C"}})",
         R"({"A":{"$ref":"#/$defs/B"},"B":{},"C":{}})", {"A", "B", "C"}},
    };
    for (const auto& c : cases) {
        // Starts empty for each case, because refs adds to the set it is given.
        std::set<std::string> names;
        api_schema::public_part::refs(schema_json(c.value), schema_json(c.definitions), names);
        EXPECT_EQ(names, c.expected) << c.name;
    }
}

TEST(ApiSchemaFilter, PublicKeepsOnlyReachedDefinitionsAndAddsNoMissingOne) {
    Value doc = schema_json(R"({
        "$defs": {"A": {"properties": {"b": {"$ref": "#/$defs/B"}}}, "B": {"x-visibility": "internal"},
                  "C": {"$ref": "#/$defs/C"}, "D": {}, "E": {}},
        "methods": {"keep": {"params": {"$ref": "#/$defs/A"}, "result": {"$ref": "#/$defs/Missing"}},
                    "hide": {"x-stability": "internal", "params": {"$ref": "#/$defs/D"}}},
        "topics": {"t": {"data": {"$ref": "#/$defs/C"}}}})");
    // Stripping comes before reachability: "hide" is removed, so nothing refers to D any longer,
    // and E never had a reference. B goes by its own marker while A's reference to it stays as
    // written. C is reached from the topic, and "Missing" is not given a definition just because
    // it is named.
    api_schema::to_public(doc);
    EXPECT_EQ(doc, schema_json(R"({
        "$defs": {"A": {"properties": {"b": {"$ref": "#/$defs/B"}}}, "C": {"$ref": "#/$defs/C"}},
        "methods": {"keep": {"params": {"$ref": "#/$defs/A"}, "result": {"$ref": "#/$defs/Missing"}}},
        "topics": {"t": {"data": {"$ref": "#/$defs/C"}}}})"))
        << doc.dump();
}

// ---- the document as a schema, and the program's output against it ------------------------------

// Checks the schema against the draft 2020-12 meta-schema, then each instance file against the
// definition its name gives ("<definition>.<n>.json"). Prints one line per failure.
constexpr const char* VALIDATE_SCRIPT = R"(
import json, os, sys
from jsonschema import Draft202012Validator
schema = json.load(open(sys.argv[1]))
Draft202012Validator.check_schema(schema)
bad = 0
for name in sorted(os.listdir(sys.argv[2])):
    definition = name.split(".")[0]
    instance = json.load(open(os.path.join(sys.argv[2], name)))
    root = {"$schema": schema["$schema"], "$defs": schema["$defs"], "$ref": "#/$defs/" + definition}
    for error in Draft202012Validator(root).iter_errors(instance):
        bad += 1
        print(name, list(error.absolute_path), error.message[:300])
print("checked", len(os.listdir(sys.argv[2])))
sys.exit(1 if bad else 0)
)";

// Collects real output from several commands, writes each value as an instance file named for its
// definition, and lets a Python script validate them all in one run at the end. It needs
// /usr/bin/python3 with the jsonschema package.
TEST(ApiSchemaDocument, IsADraft2020SchemaThatTheProgramsOutputMeets) {
    OrvaneHome home;
    // The stored sessions and the running agent have to be in place before the first command,
    // since the commands below report on them.
    cli_testing::fill_agents_home(home.path());
    home.start_agent("11111111-2222-4333-8444-555555555555", "work-a", "fix the tests", "Done.");

    detection_testing::TempDir out;
    const fs::path instances = out / "instances";
    fs::create_directories(instances);
    int n = 0;
    // The running number keeps names apart when one definition has many instances:
    // "CostData.0.json", then "DailyCost.1.json". The script takes the part before the first dot
    // as the definition. As n counts every file written, it is also the total expected from the
    // script.
    const auto keep = [&](const std::string& definition, const Value& value) {
        testing::write_file(instances / (definition + "." + std::to_string(n++) + ".json"), value.dump());
    };

    // The cost report and its records, including a session's records from the Pi and Codex files.
    const Ran cost = home.run({"cost"});
    ASSERT_EQ(cost.code, 0) << cost.err;
    const Value report = schema_json(cost.out);
    keep("CostData", report);
    std::size_t records = 0;
    for (const auto& day : report["dailyCosts"]) {
        keep("DailyCost", day);
        // Each record is also kept as a file of its own, so a failure names the record's
        // definition and not only the report around it.
        for (const auto& record : day["sessions"]) keep("SessionCostRecord", record), ++records;
    }
    // Without a record the loop above would pass having checked nothing.
    EXPECT_GE(records, 1u) << cost.out;
    const Ran listing = home.run({"cost", "--since", "2000-01-01"});
    ASSERT_EQ(listing.code, 0) << listing.err;
    const Value listed_records = schema_json(listing.out);
    // With --since the records sit in one top-level list instead of under days, so this second
    // form of output is checked against the same definition.
    for (const auto& record : listed_records["sessions"]) keep("SessionCostRecord", record);

    // Conversations of each agent with stored files.
    for (const char* id : {cli_testing::CLAUDE_ID, cli_testing::CODEX_ID, cli_testing::PI_ID, cli_testing::CURSOR_ID}) {
        const Ran view = home.run({"view", id});
        ASSERT_EQ(view.code, 0) << id << view.err;
        const Value conversation = schema_json(view.out);
        keep("SessionProvider", conversation["provider"]);
        // Stops here on an empty conversation, which would otherwise leave the message definition
        // unchecked for that agent.
        ASSERT_FALSE(conversation["messages"].empty()) << id;
        for (const auto& message : conversation["messages"]) keep("ConversationMessage", message);
        keep("ConversationGetResult", conversation);
    }

    // The list's diagnostics and the enumeration texts of a live session.
    const Ran list = home.run({"list"});
    ASSERT_EQ(list.code, 0) << list.err;
    const Value listed = schema_json(list.out);
    keep("DetectionDiagnostics", listed["diagnostics"]);
    ASSERT_FALSE(listed["sessions"].empty()) << list.out;
    for (const auto& session : listed["sessions"]) {
        keep("SessionStatus", session["status"]);
        keep("SessionProvider", session["provider"]);
        keep("SessionKind", session["kind"]);
        keep("SessionSurface", session["surface"]);
        keep("AgentKind", session["agentKind"]);
        // This member may be absent from a session, so it is checked only where present; the five
        // above are expected in each.
        if (session.contains("sourceHealth")) keep("SourceHealth", session["sourceHealth"]);
    }

    // History entries and search hits.
    const Ran history = home.run({"history"});
    ASSERT_EQ(history.code, 0) << history.err;
    for (const auto& entry : schema_json(history.out)) keep("HistoryEntry", entry);
    // The word occurs in the composed Claude Code transcript ("answer 0" to "answer 4") and in the
    // Cursor one ("cursor answer"), so at least one hit is expected.
    const Ran search = home.run({"search", "answer"});
    ASSERT_EQ(search.code, 0) << search.err;
    const Value hits = schema_json(search.out);
    EXPECT_FALSE(hits["hits"].empty()) << search.out;
    keep("HistorySearchResult", hits);

    // Written beside the instances folder and not into it, because the script loads every file in
    // that folder as JSON and counts them.
    testing::write_file(out / "validate.py", VALIDATE_SCRIPT);
    // The script opens files without naming an encoding, so Python takes it from the locale; this
    // setting makes that UTF-8 for text outside ASCII.
    const Ran checked = cli_testing::run_program(
        "/usr/bin/python3", {(out / "validate.py").string(), SCHEMA_ASSET.string(), instances.string()}, {"LANG=C.UTF-8"});
    // The script exits with 1 when an instance fails, and an invalid schema raises before any
    // instance is read, so both end in a nonzero code.
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    // Guards against a pass over too few files: the script's count has to match the number written
    // by keep.
    EXPECT_NE(checked.out.find("checked " + std::to_string(n)), std::string::npos) << checked.out << checked.err;
}

// A document that is not an internal one of ours is also reduced as described.
TEST(ApiSchemaFilter, WholeRenderOfThePublicPartIsStable) {
    const auto once = api_schema::render(true);
    ASSERT_TRUE(once.has_value());
    Value doc = schema_json(*once);
    // Filtering a document that is already public must change nothing. If the first pass had left
    // a definition that nothing reaches, this second one would drop it and the texts would differ.
    api_schema::to_public(doc);
    EXPECT_EQ(support::json::write(doc, support::json::Layout::Pretty) + "\n", *once);
}

}  // namespace
}  // namespace orvane::cli
