// The live rollout reader held to the splitter it replaced (reference_rollout_reader.hpp): the
// same heads, captures, line offsets, final offset and hash over the captured rollouts and over
// files with lines around the head and read-window sizes, from every line start; and the source's
// summaries, offsets and hashes as the replaced reader produced them (recorded below).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "codex/provider.hpp"
#include "codex/rollout_reader.hpp"
#include "codex_fixture.hpp"
#include "reference_rollout_reader.hpp"

namespace orvane::codex::reader_equivalence {
namespace {

using namespace codex_testing;
namespace cache = support::cache;
using reference::ReferenceLine;
using reference::ReferenceRolloutReader;

// The reference's window size decides which of its two paths a line takes, so the generated line
// lengths and the largest capture limit are derived from it.
constexpr std::size_t WINDOW = ReferenceRolloutReader::WINDOW_BYTES;

// Owns copies of what a reader gave for one line, because the reference's views point into buffers
// that later lines reuse.
struct Seen {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::string head;  // as handed out before the line was finished
    std::optional<std::string> whole;
    bool overflowed = false;
    bool operator==(const Seen&) const = default;
};

// Everything one run over a file shows: the finished lines, and the offset and hash at which the
// reader stopped. An unfinished last line is not among the lines, but it shows in the offset,
// which must stay at its start.
struct Pass {
    std::vector<Seen> lines;
    std::uint64_t offset = 0;
    std::uint64_t hash = 0;
    bool operator==(const Pass&) const = default;
};

// How much of each line a pass asks for. AsTheSource decides line by line from the head; the
// others make the same request for every line.
enum class Choice { AsTheSource, Head, Whole, UptoSmall, UptoPastWindow };

struct Chosen {
    Capture capture;
    std::size_t limit;
};

Chosen choose(Choice choice, std::string_view head) {
    switch (choice) {
        case Choice::Head: return {Capture::Head, 0};
        case Choice::Whole: return {Capture::Whole, 0};
        // Splits the generated lines of 4097 and 4098 bytes: the first is captured whole, the
        // second overflows.
        case Choice::UptoSmall: return {Capture::Upto, 4097};
        // Reaches the reference's streamed capture: a line of WINDOW + 1 bytes is kept, one of
        // WINDOW + 10 is begun and then dropped.
        case Choice::UptoPastWindow: return {Capture::Upto, WINDOW + 5};
        case Choice::AsTheSource: break;
    }
    // The live source's choice: relevant records whole, function calls up to 64 KiB.
    const auto header = scan_monitor_header(head);
    // Tested before the function calls, so a relevant record is taken whole whatever its type. A
    // head that yields no header falls through to Head.
    if (header && monitor_record_is_relevant(*header)) return {Capture::Whole, 0};
    if (header && header->record_type == "response_item" &&
        (header->payload_type == "function_call" || header->payload_type == "custom_tool_call")) {
        return {Capture::Upto, 65536};
    }
    return {Capture::Head, 0};
}

// Runs either reader to its end through the calls they share. Line has to be named by the caller,
// since it appears in no parameter and cannot be deduced. The checks are EXPECT because
// GoogleTest's ASSERT needs a function returning void; after a failure the loop stops and the
// partial pass is returned.
template <class Line, class Reader>
Pass drive(Reader& reader, Choice choice) {
    Pass pass;
    for (;;) {
        auto more = reader.next_head();
        EXPECT_TRUE(more);
        if (!more || !*more) break;
        Seen seen;
        // Copied before finish_line, which may refill the window under the view.
        seen.head = std::string(reader.head());
        const Chosen chosen = choose(choice, reader.head());
        Line line;
        auto complete = reader.finish_line(chosen.capture, chosen.limit, line);
        EXPECT_TRUE(complete);
        // An unfinished line longer than the window ends the pass here: next_head accepts it on
        // its head alone, and only finish_line meets the end of the file. A shorter unfinished
        // line already ends the loop at next_head.
        if (!complete || !*complete) break;
        seen.start = line.start;
        seen.length = line.length;
        if (line.whole) seen.whole = std::string(*line.whole);
        seen.overflowed = line.overflowed;
        pass.lines.push_back(std::move(seen));
    }
    pass.offset = reader.offset();
    pass.hash = reader.hash();
    return pass;
}

Pass reference_pass(const cache::File& file, std::uint64_t offset, std::uint64_t hash, Choice choice) {
    // One window for every pass: growing a new one costs more than the pass in a debug build.
    static support::ByteBuffer window;
    // Bytes left in the window by an earlier pass do no harm, because a new reader starts with an
    // empty unread range and reads from its own offset.
    ReferenceRolloutReader reader(file, offset, hash, window);
    return drive<ReferenceLine>(reader, choice);
}

Pass current_pass(const cache::File& file, std::uint64_t offset, std::uint64_t hash, Choice choice) {
    RolloutLineReader reader(file, offset, hash);
    return drive<RolloutLine>(reader, choice);
}

std::string line_of(std::string_view type, std::string_view payload_type, std::size_t length) {
    // The length counts the line feed. For a function_call_output in a response_item the frame
    // takes 116 bytes, so a length of 4096 gets 3980 filler bytes. A length shorter than the frame
    // would wrap around in the unsigned subtraction below.
    const std::string start = fmt::format(R"({{"timestamp":"2026-01-02T03:04:05.000Z","type":"{}","payload":{{"type":"{}","text":")",
                                          type, payload_type);
    const std::string end = "\"}}\n";
    return start + std::string(length - start.size() - end.size(), 'x') + end;
}

// A thread whose lines sit on either side of the head size and of the read window, with an
// approval request too long to be held while it is the latest record.
std::string long_lines() {
    std::string text = session_meta("2026-01-02T03:00:00.000Z", "0199b000-0000-7000-8000-000000000009", "/w/proj",
                                    "codex-tui", "vscode");
    text += event("2026-01-02T03:00:00.100Z", "task_started");
    text += message("2026-01-02T03:00:00.200Z", "user", "go");
    for (const std::size_t length : {4095, 4096, 4097, 4098}) text += line_of("response_item", "function_call_output", length);
    text += line_of("response_item", "message", 5000);
    // A line that is not JSON, then an empty one whose only byte is its line feed.
    text += "not json at all\n\n";
    // The first two of these three lines still fit the reference's window, the second filling it
    // exactly; the third is the shortest that has to be streamed.
    text += line_of("response_item", "function_call_output", WINDOW - 1);
    text += line_of("response_item", "function_call_output", WINDOW);
    text += line_of("response_item", "function_call_output", WINDOW + 1);
    text += message("2026-01-02T03:00:01.000Z", "assistant", std::string(WINDOW + 3, 'a'));
    // Five bytes over the UptoPastWindow limit, so its capture is given up midway.
    text += line_of("event_msg", "token_count", WINDOW + 10);
    // The pad alone is 70,000 bytes, more than the 65536 that choose allows a function call.
    text += function_call("2026-01-02T03:00:02.000Z", "exec_command",
                          R"({"cmd":"ls","sandbox_permissions":"require_escalated","pad":")" + std::string(70'000, 'p') +
                              "\"}");
    text += token_usage("2026-01-02T03:00:02.100Z");
    return text;
}

struct File {
    std::string name;
    std::string bytes;
    bool every_line;  // resume from every line start, else from a few
};

std::vector<File> files() {
    std::vector<File> out;
    for (const char* name : {"exec-hello.jsonl", "exec-spawn-parent.jsonl", "exec-spawn-subagent.jsonl",
                             "tui-approval.jsonl", "tui-approved.jsonl", "tui-spawn-parent.jsonl",
                             "tui-subagent-working.jsonl", "tui-working.jsonl", "session_index.jsonl"}) {
        // The names double as keys: recorded() is searched by them, so a renamed or added file
        // needs matching rows there.
        out.push_back({name, fixture(name), true});
    }
    const std::string long_text = long_lines();
    out.push_back({"long lines", long_text, false});
    out.push_back({"long lines, a short line unfinished", long_text + R"({"timestamp":"2026-01-02T03:00:03)", false});
    // Cut ten bytes short, so the line feed is lost but more than a window remains. This is the
    // case where finish_line, not next_head, finds the line incomplete.
    out.push_back({"long lines, a line past the window unfinished",
                   long_text + line_of("response_item", "function_call_output", WINDOW + 100).substr(0, WINDOW + 90),
                   false});
    out.push_back({"a fixture, its last line unfinished", fixture("tui-approval.jsonl") + message("T", "user", "cut").substr(0, 30),
                   true});
    return out;
}

std::vector<std::uint64_t> line_starts(const File& file) {
    std::vector<std::uint64_t> starts{0};
    for (std::size_t at = file.bytes.find('\n'); at != std::string::npos; at = file.bytes.find('\n', at + 1)) {
        // A line feed that is the file's last byte starts no further line. An unfinished tail does
        // count as a start.
        if (at + 1 < file.bytes.size()) starts.push_back(at + 1);
    }
    if (file.every_line) return starts;
    // The start, and a line start that puts every later line elsewhere in the read window.
    return {0, starts.at(5)};
}

TEST(RolloutReaderEquivalence, EveryLineOffsetAndHashEqualsTheReplacedSplitter) {
    TempDir dir;
    for (const File& f : files()) {
        write_file(dir / "rollout.jsonl", f.bytes);
        auto file = cache::open_regular(dir / "rollout.jsonl");
        ASSERT_TRUE(file);
        for (const std::uint64_t offset : line_starts(f)) {
            // A resumed reader is given the hash of all bytes before its offset, so its final hash
            // should be the same whichever line it started from.
            const std::uint64_t hash = fnv1a(FNV_OFFSET_BASIS, std::string_view(f.bytes).substr(0, offset));
            for (const Choice choice :
                 {Choice::AsTheSource, Choice::Head, Choice::Whole, Choice::UptoSmall, Choice::UptoPastWindow}) {
                // The long files run all five choices from the start, but only the source's own
                // choice from the second offset.
                if (!f.every_line && offset != 0 && choice != Choice::AsTheSource) continue;
                const Pass expected = reference_pass(*file, offset, hash, choice);
                const Pass got = current_pass(*file, offset, hash, choice);
                // Fatal, because the loop below indexes both lists by the expected count.
                ASSERT_EQ(got.lines.size(), expected.lines.size())
                    << f.name << " from " << offset << " choice " << static_cast<int>(choice);
                for (std::size_t i = 0; i < expected.lines.size(); ++i) {
                    // Compared inside ASSERT_TRUE, so a failure reports the line's index and
                    // position and not its contents, which can exceed a megabyte.
                    ASSERT_TRUE(got.lines[i] == expected.lines[i])
                        << f.name << " from " << offset << " choice " << static_cast<int>(choice) << " line " << i
                        << " at " << expected.lines[i].start;
                }
                EXPECT_EQ(got.offset, expected.offset) << f.name << " from " << offset;
                EXPECT_EQ(got.hash, expected.hash) << f.name << " from " << offset;
            }
        }
    }
}

// Every field of a summary, so a recorded digest stands for all of it.
std::string describe(const CodexRolloutSummary& s) {
    // The recorded digests cover this text byte for byte: a changed label, order or separator
    // alters the digest of each file. Enums are printed as integers, so renumbering their values
    // does the same.
    const auto opt = [](const auto& value) { return value ? fmt::format("{}", *value) : std::string("-"); };
    std::string out = fmt::format(
        "thread={} cwd={} started={} turn={} idle={} last={} originator={} source={} parent={} session={} path={} "
        "nick={} role={} internal={} kind={} surface={} model={} effort={}",
        s.thread_id, s.cwd, opt(s.started_at_ms), opt(s.turn_started_at_ms), s.turn_idle, s.last_event_at, s.originator,
        s.source, opt(s.parent_thread_id), opt(s.session_id), opt(s.agent_path), opt(s.agent_nickname),
        opt(s.agent_role), opt(s.internal_kind), static_cast<int>(s.agent_kind), static_cast<int>(s.surface), opt(s.model),
        opt(s.reasoning_effort));
    // Added only when an action is pending, so summaries without one have no trace of it in their
    // text.
    if (s.pending_action) {
        out += fmt::format(" pending={}/{}/{}", opt(s.pending_action->requested_at_ms), s.pending_action->tool_name,
                           s.pending_action->escalation);
    }
    for (const auto& m : s.messages) {
        out += fmt::format("\n[{} {} {} {} {} {} {}] {}", m.timestamp, m.role, m.text_len, m.text_hash, m.is_prompt,
                           static_cast<int>(m.kind), m.text.size(), m.text);
    }
    return out;
}

// One expected result for one file in one mode. The field order is also the column order of the
// table that the test below prints.
struct Recorded {
    std::string file;
    int mode;  // 0 live, 1 every line whole, 2 every line whole with tools
    std::uint64_t offset;
    std::uint64_t hash;
    std::uint64_t summary;  // FNV-1a of describe()
};

// Recorded with the replaced reader.
const std::vector<Recorded>& recorded() {
    // There are 39 rows, three modes for each of the 13 files. Rows of one file share offset and
    // hash, since the mode changes what is kept and not what is read; where a digest differs, it
    // is in mode 2. The files with an unfinished tail repeat the values of the file they extend,
    // for example 5335255 for the long lines, because the tail is not consumed.
    static const std::vector<Recorded> values{
        {"exec-hello.jsonl", 0, 12185u, 7220030292389104032u, 11004746723687101474u},
        {"exec-hello.jsonl", 1, 12185u, 7220030292389104032u, 11004746723687101474u},
        {"exec-hello.jsonl", 2, 12185u, 7220030292389104032u, 11004746723687101474u},
        {"exec-spawn-parent.jsonl", 0, 15754u, 4011631898525734823u, 1284800301088938153u},
        {"exec-spawn-parent.jsonl", 1, 15754u, 4011631898525734823u, 1284800301088938153u},
        {"exec-spawn-parent.jsonl", 2, 15754u, 4011631898525734823u, 16070494628716443272u},
        {"exec-spawn-subagent.jsonl", 0, 10942u, 17547250084668750718u, 2593322240259940420u},
        {"exec-spawn-subagent.jsonl", 1, 10942u, 17547250084668750718u, 2593322240259940420u},
        {"exec-spawn-subagent.jsonl", 2, 10942u, 17547250084668750718u, 16251661241946586492u},
        {"tui-approval.jsonl", 0, 20689u, 9384880464976501898u, 4914420768862098539u},
        {"tui-approval.jsonl", 1, 20689u, 9384880464976501898u, 4914420768862098539u},
        {"tui-approval.jsonl", 2, 20689u, 9384880464976501898u, 7578491499868518616u},
        {"tui-approved.jsonl", 0, 25881u, 4002455976762077013u, 2104539508007023002u},
        {"tui-approved.jsonl", 1, 25881u, 4002455976762077013u, 2104539508007023002u},
        {"tui-approved.jsonl", 2, 25881u, 4002455976762077013u, 5899983269101479286u},
        {"tui-spawn-parent.jsonl", 0, 16430u, 9070879181889874818u, 1743141178016712025u},
        {"tui-spawn-parent.jsonl", 1, 16430u, 9070879181889874818u, 1743141178016712025u},
        {"tui-spawn-parent.jsonl", 2, 16430u, 9070879181889874818u, 14422739444807646951u},
        {"tui-subagent-working.jsonl", 0, 9523u, 17579312850227487331u, 1599161560607666049u},
        {"tui-subagent-working.jsonl", 1, 9523u, 17579312850227487331u, 1599161560607666049u},
        {"tui-subagent-working.jsonl", 2, 9523u, 17579312850227487331u, 1599161560607666049u},
        {"tui-working.jsonl", 0, 9859u, 5060475090506625189u, 8480688607761887839u},
        {"tui-working.jsonl", 1, 9859u, 5060475090506625189u, 8480688607761887839u},
        {"tui-working.jsonl", 2, 9859u, 5060475090506625189u, 8480688607761887839u},
        {"session_index.jsonl", 0, 121u, 11372943577020249764u, 14477399743068289969u},
        {"session_index.jsonl", 1, 121u, 11372943577020249764u, 14477399743068289969u},
        {"session_index.jsonl", 2, 121u, 11372943577020249764u, 14477399743068289969u},
        {"long lines", 0, 5335255u, 7153859515313291635u, 4466719613403815907u},
        {"long lines", 1, 5335255u, 7153859515313291635u, 4466719613403815907u},
        {"long lines", 2, 5335255u, 7153859515313291635u, 4902645819623125772u},
        {"long lines, a short line unfinished", 0, 5335255u, 7153859515313291635u, 4466719613403815907u},
        {"long lines, a short line unfinished", 1, 5335255u, 7153859515313291635u, 4466719613403815907u},
        {"long lines, a short line unfinished", 2, 5335255u, 7153859515313291635u, 4902645819623125772u},
        {"long lines, a line past the window unfinished", 0, 5335255u, 7153859515313291635u, 4466719613403815907u},
        {"long lines, a line past the window unfinished", 1, 5335255u, 7153859515313291635u, 4466719613403815907u},
        {"long lines, a line past the window unfinished", 2, 5335255u, 7153859515313291635u, 4902645819623125772u},
        {"a fixture, its last line unfinished", 0, 20689u, 9384880464976501898u, 4914420768862098539u},
        {"a fixture, its last line unfinished", 1, 20689u, 9384880464976501898u, 4914420768862098539u},
        {"a fixture, its last line unfinished", 2, 20689u, 9384880464976501898u, 7578491499868518616u},
    };
    return values;
}

TEST(RolloutReaderEquivalence, SummariesOffsetsAndHashesAreThoseOfTheReplacedReader) {
    TempDir dir;
    std::string table;
    std::size_t checked = 0;
    for (const File& f : files()) {
        // Each file is written in turn to this same path, replacing the one before.
        const fs::path path = dir / "rollout-2026-01-02T03-00-00-0199b000-0000-7000-8000-000000000009.jsonl";
        write_file(path, f.bytes);
        for (int mode = 0; mode < 3; ++mode) {
            // A new source for each mode, so no progress cached by another mode or file is carried
            // over. Mode 0 sets neither flag, mode 1 the first, and mode 2 both.
            CodexSessionSource source(dir.path(), nullptr, mode > 0, mode == 2);
            auto summary = source.summary_for_with_progress(path, nullptr);
            ASSERT_TRUE(summary) << f.name;
            // Looked up after the summary has been made; at() throws if that left no entry for the
            // path.
            const CacheEntry& entry = source.cache().at(path);
            const std::string text = describe(*summary);
            const std::uint64_t digest = fnv1a(FNV_OFFSET_BASIS, text);
            // Written in the form of the initializers in recorded(), so the printed rows can be
            // compared with them directly.
            table += fmt::format("{{\"{}\", {}, {}u, {}u, {}u}},\n", f.name, mode, entry.offset, entry.hash, digest);
            for (const Recorded& r : recorded()) {
                if (r.file != f.name || r.mode != mode) continue;
                ++checked;
                EXPECT_EQ(entry.offset, r.offset) << f.name << " mode " << mode;
                EXPECT_EQ(entry.hash, r.hash) << f.name << " mode " << mode;
                EXPECT_EQ(digest, r.summary) << f.name << " mode " << mode << ":\n" << text;
            }
        }
    }
    // Each file and mode must match exactly one row. A missing row would otherwise pass unnoticed,
    // as the loop above would simply compare nothing; a duplicate raises the count too far. The
    // table is printed only when this count is wrong.
    EXPECT_EQ(checked, 3 * files().size()) << "every recorded value is checked; now:\n" << table;
}

}  // namespace
}  // namespace orvane::codex::reader_equivalence
