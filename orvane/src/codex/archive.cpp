/*
 * Keeps an archive of conversation threads read from JSON-lines rollout files, backed by a cache
 * file so that a later run reads little more than what changed. A load takes the cache file in
 * once per process, compares each rollout's stamp with its entry, reads changed files on from the
 * stored offset or from the start, and trims message text to a budget. Entries are then merged by
 * thread id into snapshots, and a changed cache is written back. Long lists may stay in the cache
 * file as byte ranges, so the writer, the scanners and the strict reader have to agree on one
 * form. The archives of a process are shared behind one mutex, held for a whole load.
 */
#include "codex/archive.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include <unicode/utf8.h>

#include "codex/rollout_reader.hpp"
#include "codex/rollout_summary.hpp"
#include "history/phrase_match.hpp"
#include "support/cache.hpp"
#include "support/environment.hpp"
#include "support/debug_log.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/replace_file.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::codex::archive {

namespace fs = std::filesystem;
using session::source::AgentKind;
using session::source::SessionSurface;
using simdjson::dom::element;

namespace {

// Used to tell whether a stamp has a part below one second; see whole_seconds.
constexpr std::uint64_t NS_PER_SECOND = 1000000000ULL;
constexpr std::size_t PREFIX_READ = 1024 * 1024;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Clamps where a plain cast would wrap: 2^64 becomes U64_MAX, while the cast would give 0 and make
// a far stamp look like none.
std::uint64_t saturate(unsigned __int128 value) {
    return value > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(value);
}

// The test is arranged so that it cannot overflow itself: with a = U64_MAX - 1 and b = 3 it asks
// whether 3 > 1 and answers U64_MAX. Token counts come from files, so a huge number must pin the
// sum, not wrap it to a small one.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > U64_MAX - a ? U64_MAX : a + b; }

// This text is the key of an entry in the cache. It has to be UTF-8, because Writer::string
// refuses anything else and one refused key keeps the whole cache from being written.
std::string path_text(const fs::path& path) { return support::text::lossy_utf8(path.native()); }

// Opens any file for reading without blocking and keeps it only when it is a regular file: a
// named pipe among the rollouts must not hang a refresh. One that is there but cannot be opened
// leaves its thread out of the answer, and is said.
support::cache::File open_rollout(const fs::path& path) {
    auto file = support::cache::open_regular_following(path);
    if (file) return std::move(*file);
    support::partial_answer::say_unreadable(path, file.error(), "the Codex thread it holds is missing from this answer");
    // A closed file stands for failure here, so callers test is_open() and need no error of their
    // own.
    return support::cache::File{};
}

// Exactly `size` bytes at `offset`; none on an error or an early end of the file.
std::optional<std::string> read_exact(int fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's own position alone, so this can run between the reads of
        // others on the same descriptor. A short read is normal and the loop asks for the rest.
        const auto n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before `size` bytes; a partly filled string is not handed out,
        // since callers compare or parse the whole range.
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Hashes the first `n` bytes the same way read_attempt does while it reads lines, so the two
// results can be compared. FNV-1a goes byte by byte, so the block size has no effect on the value;
// n = 0 gives the offset basis. None when the file ends before `n` or a read fails.
std::optional<std::uint64_t> hash_prefix_bytes(const support::cache::File& file, std::uint64_t n) {
    std::uint64_t hash = FNV_OFFSET_BASIS;
    // Large reads: the hash, not the system calls, should bound a continuation.
    auto block = std::make_unique_for_overwrite<char[]>(PREFIX_READ);
    const std::string_view block_view(block.get(), PREFIX_READ);
    for (std::uint64_t at = 0; at < n;) {
        // The last block is cut to what is left, so bytes after `n` do not enter the hash.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_view.size(), n - at));
        const auto got = ::pread(file.fd(), block.get(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        hash = fnv1a(hash, block_view.substr(0, static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
    return hash;
}

// True for 5000000000, false for 5000000001, and true for 0, which is how a missing stamp reads. A
// file system that stamps in whole seconds can give two writes the same stamp, so callers take
// such a stamp as no proof that a file is unchanged.
bool whole_seconds(std::uint64_t ns) { return ns % NS_PER_SECOND == 0; }

// Folds "absent" and "not a string" into one answer. The view points into the parser's buffers and
// dies with the next parse, so text that is kept has to be copied.
std::optional<std::string_view> str(std::optional<element> value) {
    if (!value || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_string().value_unsafe());
}

// Zero doubles as "no time": text that does not parse, the epoch and times before it all give 0,
// and RolloutRead::apply ignores such a result.
std::uint64_t time_ms(std::string_view text) {
    auto t = support::time::parse_rfc3339(text);
    if (!t) return 0;
    const auto ms = support::time::to_unix_millis(*t);
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// ---- message and event sets ---------------------------------------------------------------

std::size_t mix(std::size_t seed, std::size_t value) {
    // The result depends on the order of the calls, so the same text in another field hashes
    // differently. A collision costs one more comparison and no wrong answer, as MessageSet
    // compares the messages themselves.
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Must cover no field that the equality of messages ignores, or equal messages would land under
// different hashes and a repeat would go unseen.
std::size_t message_hash(const ArchivedMessage& m) {
    std::hash<std::string_view> h;
    return mix(mix(h(m.timestamp), h(m.role)), h(m.text));
}

// Finds repeated messages of a list without comparing each with all.
class MessageSet {
public:
    // Stores positions, not pointers: the list grows while the set is in use, and a reallocation
    // would leave pointers dangling.
    explicit MessageSet(const std::vector<ArchivedMessage>& messages) : messages_(messages) {
        for (std::size_t i = 0; i < messages.size(); ++i) index_.emplace(message_hash(messages[i]), i);
    }
    bool contains(const ArchivedMessage& m) const {
        // Different messages can share a hash, so each candidate under it is compared in full.
        auto [first, last] = index_.equal_range(message_hash(m));
        for (auto it = first; it != last; ++it) {
            if (messages_[it->second] == m) return true;
        }
        return false;
    }
    // Call after appending the message to the list.
    void added() { index_.emplace(message_hash(messages_.back()), messages_.size() - 1); }

private:
    // A reference, not a copy. The list must outlive the set and may only be appended to while the
    // set is used: sorting or erasing would make the stored positions name other messages.
    const std::vector<ArchivedMessage>& messages_;
    std::unordered_multimap<std::size_t, std::size_t> index_;
};

using EventKey = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t, bool, std::string>;
// Two events are the same when time, model, counts and kind agree. With the stream id in the key,
// equal events of two files both stay in a list; without it they count once, which is how
// rebuild_token_days avoids counting a turn twice.
EventKey event_key(const ArchivedTokenEvent& e, bool with_stream) {
    return {e.timestamp,
            e.model,
            e.usage.input_tokens,
            e.usage.cached_input_tokens,
            e.usage.output_tokens,
            e.usage.reasoning_output_tokens,
            e.usage.total_tokens,
            e.cumulative,
            with_stream ? e.stream_id : std::string()};
}

// ---- cache document -----------------------------------------------------------------------

// The document is read straight from the parser's tree: it can hold tens of megabytes of
// message text, and a value tree of it would cost more than the parse.
struct Bad {};

using simdjson::dom::element_type;

// True when no object at or below `value` holds a key twice.
bool keys_unique(element value) {
    // simdjson keeps both members when a key is repeated, so uniqueness has to be checked by hand.
    // The recursion goes no deeper than the parser was willing to nest.
    if (value.type() == element_type::ARRAY) {
        // A copy: value_unsafe() hands out a reference into the temporary result.
        const simdjson::dom::array array = value.get_array().value_unsafe();
        for (element item : array) {
            if (!keys_unique(item)) return false;
        }
        return true;
    }
    if (value.type() != element_type::OBJECT) return true;
    const simdjson::dom::object object = value.get_object().value_unsafe();
    std::vector<std::string_view> keys;
    keys.reserve(object.size());
    for (auto member : object) {
        if (!keys_unique(member.value)) return false;
        keys.push_back(member.key);
    }
    // Sorting brings equal keys next to each other, so one pass over neighbours finds a repeat.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// The members of a record whose keys are known: each found at most once (a repeated key fails),
// every other member ignored but checked for repeated keys of its own.
template <std::size_t N>
std::array<std::optional<element>, N> fields_of(element value, const std::array<std::string_view, N>& keys) {
    // The result has one slot per known key, in the order of `keys`, so callers address members by
    // that index. An absent key leaves its slot empty; whether that is an error is decided by
    // need() or by the optional readers.
    if (value.type() != element_type::OBJECT) throw Bad{};
    std::array<std::optional<element>, N> found;
    // Room for eight unknown keys without an allocation, as this runs for each record of a list.
    // With ten unknown keys, eight land here and two in more_others, and the check at the end
    // joins all ten.
    std::array<std::string_view, 8> others{};
    std::vector<std::string_view> more_others;
    std::size_t other_count = 0;
    const simdjson::dom::object object = value.get_object().value_unsafe();
    for (auto member : object) {
        std::size_t i = 0;
        while (i < N && keys[i] != member.key) ++i;
        if (i < N) {
            // Taking the first or the last of two equal keys would be a guess, so the document
            // fails.
            if (found[i]) throw Bad{};
            found[i] = member.value;
            continue;
        }
        if (!keys_unique(member.value)) throw Bad{};
        if (other_count < others.size()) {
            others[other_count++] = member.key;
        } else {
            more_others.push_back(member.key);
        }
    }
    // The keys kept in the array are joined with those that spilled over, because a repeat may
    // have one half in each.
    if (other_count > 0) {
        more_others.insert(more_others.end(), others.begin(), others.begin() + static_cast<std::ptrdiff_t>(other_count));
        std::sort(more_others.begin(), more_others.end());
        if (std::adjacent_find(more_others.begin(), more_others.end()) != more_others.end()) throw Bad{};
    }
    return found;
}

// Marks a member as mandatory. The throw ends in decode_parsed, so a single missing member rejects
// the whole document and its entries are built again from the rollouts.
element need(const std::optional<element>& value) {
    if (!value) throw Bad{};
    return *value;
}
// simdjson reports an integer that fits a signed 64-bit value as INT64 and a larger one as UINT64,
// so both have to be taken: 5 comes as INT64, 2^63 as UINT64. A negative number or a fraction
// fails.
std::uint64_t u64(element value) {
    if (value.type() == element_type::UINT64) return value.get_uint64().value_unsafe();
    if (value.type() == element_type::INT64) {
        const auto v = value.get_int64().value_unsafe();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    throw Bad{};
}
// Absent gives 0, but a value that is there must still be a proper number: null or a string fails.
std::uint64_t u64_or(const std::optional<element>& value) { return value ? u64(*value) : 0; }
std::string_view text_view(element value) {
    if (value.type() != element_type::STRING) throw Bad{};
    return value.get_string().value_unsafe();
}
std::string text(element value) { return std::string(text_view(value)); }
bool flag(element value) {
    if (value.type() != element_type::BOOL) throw Bad{};
    return value.get_bool().value_unsafe();
}
// Fills a vector of bytes or a string from an array of numbers. Earlier content of `out` goes
// first; a number above 255 fails instead of being cut to its low byte.
template <class Out>
void bytes_of(element value, Out& out) {
    if (value.type() != element_type::ARRAY) throw Bad{};
    const simdjson::dom::array array = value.get_array().value_unsafe();
    out.clear();
    out.reserve(array.size());
    for (element b : array) {
        const auto v = u64(b);
        if (v > 255) throw Bad{};
        out.push_back(static_cast<typename Out::value_type>(v));
    }
}
// An absent list reads as empty, while null or any other type fails. `read` throws on a bad item,
// so a list is taken whole or not at all.
template <class T>
std::vector<T> list_of(const std::optional<element>& value, T (*read)(element)) {
    std::vector<T> out;
    if (!value) return out;
    if (value->type() != element_type::ARRAY) throw Bad{};
    const simdjson::dom::array array = value->get_array().value_unsafe();
    out.reserve(array.size());
    for (element item : array) out.push_back(read(item));
    return out;
}

// A name, or an object whose one key is the name and whose value is null.
template <class E>
E named(element value) {
    std::string_view name;
    if (value.type() == element_type::STRING) {
        name = value.get_string().value_unsafe();
    } else if (value.type() == element_type::OBJECT) {
        const simdjson::dom::object object = value.get_object().value_unsafe();
        // `"x"` and `{"x":null}` read the same. `{"x":1}` and an object with two keys fail, as
        // there would be something in them that this reader drops.
        if (object.size() != 1) throw Bad{};
        const auto member = *object.begin();
        if (!member.value.is_null()) throw Bad{};
        name = member.key;
    } else {
        throw Bad{};
    }
    // A name the enum does not know fails the document; there is no default that could be told
    // from a real value later.
    auto e = session::source::enum_from_name<E>(name);
    if (!e) throw Bad{};
    return *e;
}

// The order is that of the fields in CodexTokenUsage, which read_usage fills by position. put()
// for token usage and writer_usage spell out the same names in the same order, so a change here
// has to be made in all three.
constexpr std::array<std::string_view, 5> USAGE_KEYS = {"inputTokens", "cachedInputTokens", "outputTokens",
                                                        "reasoningOutputTokens", "totalTokens"};
CodexTokenUsage read_usage(element value) {
    const auto f = fields_of(value, USAGE_KEYS);
    return {u64(need(f[0])), u64(need(f[1])), u64(need(f[2])), u64(need(f[3])), u64(need(f[4]))};
}
CodexTokenDay read_day(element value) {
    const auto f = fields_of(value, std::array<std::string_view, 4>{"date", "timestamp", "model", "usage"});
    return {text(need(f[0])), text(need(f[1])), text(need(f[2])), read_usage(need(f[3]))};
}
// Filled by position: the key order here has to follow the field order of ArchivedMessage.
ArchivedMessage read_message(element value) {
    const auto f = fields_of(value, std::array<std::string_view, 3>{"timestamp", "role", "text"});
    return {text(need(f[0])), text(need(f[1])), text(need(f[2]))};
}
// The first three members are mandatory. Without "cumulative" the event counts as a plain amount,
// and without "streamId" the id stays empty until hydrate_stream_ids puts the file's path there.
ArchivedTokenEvent read_event(element value) {
    const auto f =
        fields_of(value, std::array<std::string_view, 5>{"timestamp", "model", "usage", "cumulative", "streamId"});
    ArchivedTokenEvent e{text(need(f[0])), text(need(f[1])), read_usage(need(f[2])), false, {}};
    if (f[3]) e.cumulative = flag(*f[3]);
    if (f[4]) e.stream_id = text(*f[4]);
    return e;
}
std::string read_text(element value) { return text(value); }

// ---- lists in the writer's form -----------------------------------------------------------

// Most of a cache file is its snapshots' lists. A list exactly as the writer writes it (no
// whitespace, its keys in its order, only its escapes, numbers without leading zeros) is checked
// and measured by the scanners below and kept as bytes; any other form goes through the strict
// reader with the rest of the file. The scanners accept nothing that the reader would refuse.

// True when a byte below 0x20 occurs: the writer escapes every one, and JSON allows none raw in a
// string. Eight bytes at a time (a byte below n sets its top bit in (x - n) & ~x).
bool has_control_byte(std::string_view data) {
    // For byte 0x0A, 0x0A - 0x20 gives 0xEA and ~0x0A is 0xF5, so the top bit survives and the
    // word is reported. For 0x41 the difference 0x21 has no top bit, and for a UTF-8 byte such as
    // 0xC3 the `~word` part clears it. A borrow can disturb a higher byte only when a lower one
    // was already below 0x20, so the answer for the word stays right.
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t TOPS = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t word = 0;
        // memcpy reads the eight bytes at whatever alignment the text has; a cast pointer would
        // not be allowed to.
        std::memcpy(&word, data.data() + i, 8);
        if (((word - ONES * 0x20) & ~word & TOPS) != 0) return true;
    }
    // The last seven bytes or fewer, one at a time, so nothing is read past the end.
    for (; i < data.size(); ++i) {
        if (static_cast<unsigned char>(data[i]) < 0x20) return true;
    }
    return false;
}

// None when the byte does not occur; an empty range is fine and finds nothing.
const char* find_byte(const char* from, const char* end, char c) {
    return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
}

// `literal` at `p`: the position after it, or none.
const char* expect(const char* p, const char* end, std::string_view literal) {
    // The length is compared first, so memcmp does not read past `end`.
    if (static_cast<std::size_t>(end - p) < literal.size() || std::memcmp(p, literal.data(), literal.size()) != 0) {
        return nullptr;
    }
    return p + literal.size();
}

// A string as Writer::string writes it, from its opening quote at `p`: the position after its
// closing quote, or none. Adds the text's length to `length`, and the text to `out` when given.
// Raw control bytes and UTF-8 are checked over the whole list by the caller.
const char* writer_string(const char* p, const char* end, std::uint64_t& length, std::string* out) {
    if (p == end || *p != '"') return nullptr;
    ++p;
    // The nearest quote is looked up once and kept across escapes; a search from each escape would
    // go over the same bytes again. It may turn out to be an escaped one, which is put right at
    // the bottom of the loop.
    const char* quote = find_byte(p, end, '"');
    if (quote == nullptr) return nullptr;
    for (;;) {
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
        const char* stop = slash != nullptr ? slash : quote;
        // Counts the text as it will be in memory, not as it stands in the file: plain runs here,
        // and one more for each escape below, so `\n` counts 1 and not 2.
        length += static_cast<std::uint64_t>(stop - p);
        if (out != nullptr) out->append(p, stop);
        if (slash == nullptr) return quote + 1;
        if (end - slash < 2) return nullptr;
        char c = 0;
        p = slash + 2;
        switch (slash[1]) {
            case '"': c = '"'; break;
            case '\\': c = '\\'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': {
                // Only the control characters without a short escape, as \u00xx in lower case.
                if (end - slash < 6 || slash[2] != '0' || slash[3] != '0') return nullptr;
                // With 0 or 1 as the third digit the value stays below 0x20, the range the writer
                // escapes this way.
                if (slash[4] != '0' && slash[4] != '1') return nullptr;
                const char low = slash[5];
                int digit = 0;
                if (low >= '0' && low <= '9') {
                    digit = low - '0';
                } else if (low >= 'a' && low <= 'f') {
                    digit = low - 'a' + 10;
                } else {
                    return nullptr;
                }
                c = static_cast<char>((slash[4] - '0') * 16 + digit);
                // These five have a short escape that the writer uses, so the long form is not its
                // own and goes to the strict reader.
                if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return nullptr;
                p = slash + 6;
                break;
            }
            // Valid JSON such as `\/` ends up here too. It is not refused for good, just left to
            // the strict reader, since its bytes could not be copied back as the writer's own.
            default: return nullptr;
        }
        ++length;
        if (out != nullptr) out->push_back(c);
        // The quote found earlier was the escaped one. In `"a\"b"` the first quote found is at 3,
        // the backslash at 2; after the escape p is 4, past that quote, so the next is looked up
        // at 5. The text then measures 3 and the result is position 6.
        if (p > quote) {
            quote = find_byte(p, end, '"');
            if (quote == nullptr) return nullptr;
        }
    }
}

// An unsigned integer as std::to_chars writes it (no sign, no leading zero, within 64 bits).
const char* writer_number(const char* p, const char* end, std::uint64_t& value) {
    // Stops at the first byte that is no digit and does not judge it: in `1.5` it returns the
    // position of the dot, and the literal or comma expected next refuses that.
    const char* digits = p;
    while (p != end && *p >= '0' && *p <= '9') ++p;
    // "0" passes, "007" and an empty run do not. Were leading zeros let through, the bytes copied
    // back would differ from what the writer writes.
    if (p == digits || (*digits == '0' && p - digits > 1)) return nullptr;
    const auto [at, error] = std::from_chars(digits, p, value);
    // A number beyond 64 bits makes from_chars report an error, so it does not arrive wrapped.
    if (error != std::errc() || at != p) return nullptr;
    return p;
}

// `value` is set to false even when neither word stands there; only the returned position tells
// whether it was read.
const char* writer_boolean(const char* p, const char* end, bool& value) {
    if (const char* after = expect(p, end, "true")) {
        value = true;
        return after;
    }
    value = false;
    return expect(p, end, "false");
}

// The value readers in_order takes: a string (its length added to `length`, appended to `out`
// when given), a number, a flag, token usage.
struct Text {
    // A reference, so that several strings of one record can add to the same sum or to different
    // ones.
    std::uint64_t& length;
    std::string* out;
};
// Declared ahead because part() calls it while its body needs in_order, which in turn needs the
// part() overloads.
const char* writer_usage(const char* p, const char* end, CodexTokenUsage& u);
// The overloads for values take non-const references, which a literal cannot bind to. Were the
// flag taken by value, a literal would decay to a pointer and convert to bool in preference to
// string_view.
const char* part(const char* p, const char* end, std::string_view literal) { return expect(p, end, literal); }
const char* part(const char* p, const char* end, const Text& t) { return writer_string(p, end, t.length, t.out); }
const char* part(const char* p, const char* end, std::uint64_t& n) { return writer_number(p, end, n); }
const char* part(const char* p, const char* end, bool& b) { return writer_boolean(p, end, b); }
const char* part(const char* p, const char* end, CodexTokenUsage& u) { return writer_usage(p, end, u); }

// Reads `parts` in order from `p`: a literal must stand there byte for byte, any other part is a
// value read into it. The position after the last part, or none when one does not read.
template <class... Parts>
const char* in_order(const char* p, const char* end, Parts&&... parts) {
    ((p = p == nullptr ? nullptr : part(p, end, std::forward<Parts>(parts))), ...);
    // The fold runs left to right and skips the remaining parts once p is none, so no part() is
    // handed a null position. Values read before the failure stay set, and callers drop them.
    return p;
}

// A list as the writer writes it, from its "[" at `p`, each item read by `item` (which returns
// the position after it, or none): the position after the "]", or none.
template <class Item>
const char* writer_list(const char* p, const char* end, std::size_t& count, Item item) {
    // Counts items as it goes; the count is meaningful only when a position comes back.
    count = 0;
    if (p == end || *p != '[') return nullptr;
    ++p;
    // The empty list is handled before the loop, so within it an item has to follow. That makes
    // `[1,]` fail: after the comma the item reader meets "]" and refuses.
    if (p != end && *p == ']') return p + 1;
    for (;;) {
        p = item(p);
        if (p == nullptr || p == end) return nullptr;
        ++count;
        if (*p == ']') return p + 1;
        if (*p != ',') return nullptr;
        ++p;
    }
}

// The messages list; counts the texts' bytes, appends the messages to `out` when given.
const char* writer_messages(const char* p, const char* end, std::size_t& count, std::uint64_t& text_bytes,
                            std::vector<ArchivedMessage>* out) {
    // Sums the "text" members alone; stamps and roles go to a sum that is dropped.
    // trim_message_cache can thereby weigh a stored list against its budget without decoding it.
    text_bytes = 0;
    return writer_list(p, end, count, [&](const char* at) -> const char* {
        ArchivedMessage m;
        // Without a target the string pointers are null, so finding and checking a list allocates
        // nothing per message.
        const bool keep = out != nullptr;
        std::uint64_t other_bytes = 0;
        at = in_order(at, end, "{\"timestamp\":", Text{other_bytes, keep ? &m.timestamp : nullptr},
                      ",\"role\":", Text{other_bytes, keep ? &m.role : nullptr},
                      ",\"text\":", Text{text_bytes, keep ? &m.text : nullptr}, "}");
        // Appended once the closing brace was read, so a half-read message does not enter the
        // list.
        if (at != nullptr && keep) out->push_back(std::move(m));
        return at;
    });
}

// The literals carry the separators as well as the keys, so they pin the exact bytes that put()
// for token usage writes. If the two drift apart, lists are no longer recognized and each goes
// through the slower strict reader.
const char* writer_usage(const char* p, const char* end, CodexTokenUsage& u) {
    return in_order(p, end, "{\"inputTokens\":", u.input_tokens, ",\"cachedInputTokens\":", u.cached_input_tokens,
                    ",\"outputTokens\":", u.output_tokens, ",\"reasoningOutputTokens\":", u.reasoning_output_tokens,
                    ",\"totalTokens\":", u.total_tokens, "}");
}

// The token events list. An empty stream id is not the writer's form: a load fills it in, so it
// is never written so.
const char* writer_events(const char* p, const char* end, std::size_t& count, std::vector<ArchivedTokenEvent>* out) {
    return writer_list(p, end, count, [&](const char* at) -> const char* {
        ArchivedTokenEvent e;
        const bool keep = out != nullptr;
        std::uint64_t bytes = 0;
        at = in_order(at, end, "{\"timestamp\":", Text{bytes, keep ? &e.timestamp : nullptr},
                      ",\"model\":", Text{bytes, keep ? &e.model : nullptr},
                      ",\"usage\":", e.usage, ",\"cumulative\":", e.cumulative, ",\"streamId\":\"");
        // The stream id's opening quote is taken with its key, to see that the id is not empty.
        if (at == nullptr || at == end || *at == '"') return nullptr;
        // The literal before this already took the opening quote. writer_string expects to start
        // on one, so the call steps back by a byte; the null check above has to come first for
        // that.
        bytes = 0;
        at = in_order(at - 1, end, Text{bytes, keep ? &e.stream_id : nullptr}, "}");
        if (at != nullptr && keep) out->push_back(std::move(e));
        return at;
    });
}

// A byte list (the anchor): numbers up to 255; appends the bytes to `out` when given.
const char* writer_bytes(const char* p, const char* end, std::size_t& count, std::string* out) {
    // Read as `[104,105]` for the two bytes of "hi". The order of checks matters: `value` is set
    // only when a position came back.
    return writer_list(p, end, count, [&](const char* at) -> const char* {
        std::uint64_t value = 0;
        at = writer_number(at, end, value);
        if (at == nullptr || value > 255) return nullptr;
        if (out != nullptr) out->push_back(static_cast<char>(value));
        return at;
    });
}

// Kept with each range so that a list is given back at a place of its own kind.
enum class ListKind { Messages, TokenEvents, Anchor };

// A list of the writer's form in the document: bytes [begin, end).
struct StoredRange {
    ListKind kind = ListKind::Messages;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t count = 0;
    // Filled for messages; it stays 0 for token events and the anchor.
    std::uint64_t text_bytes = 0;
};

// Finds the writer's lists in a cache document ("files" → each entry → "snapshot" → "messages"
// and "tokenEvents", and each entry's "anchor") by walking its structure, strings skipped whole.
// Lexes strings exactly as a JSON parser does and checks the structure's punctuation, so outside
// the lists it finds it sees the structure the parser sees; the parser checks everything else.
class ListLocator {
public:
    // Keeps pointers into the document, so the text must outlive the locator.
    explicit ListLocator(std::string_view document)
        : begin_(document.data()), p_(document.data()), end_(document.data() + document.size()) {}

    // False when the document is not JSON as far as the walk can tell, or nests deeper than the
    // parser reads.
    bool run() {
        // The whole text must be one value with nothing but white space after it. On false the
        // ranges found so far are not used, and decode_document parses the text as a whole.
        if (!value(Place::Root, 0)) return false;
        skip_space();
        return p_ == end_;
    }
    // In document order and without overlap, because the walk only moves forward. decode_document
    // relies on both when it cuts the ranges out.
    std::vector<StoredRange> found;

private:
    // Where in the document the walk stands. Only the three list places can yield a range; below
    // Other nothing is looked for.
    enum class Place { Root, Files, Entry, Snapshot, Messages, TokenEvents, Anchor, Other };

    // Compares the key as it stands between its quotes, escapes not resolved. A key that spells
    // "files" with an escape therefore leads to Other, its lists are not cut out, and the parser,
    // which does resolve it, reads them strictly.
    static Place inside(Place place, std::string_view key) {
        switch (place) {
            case Place::Root: return key == "files" ? Place::Files : Place::Other;
            // The keys under "files" are paths, so any name leads to an entry.
            case Place::Files: return Place::Entry;
            case Place::Entry:
                if (key == "snapshot") return Place::Snapshot;
                return key == "anchor" ? Place::Anchor : Place::Other;
            case Place::Snapshot:
                if (key == "messages") return Place::Messages;
                return key == "tokenEvents" ? Place::TokenEvents : Place::Other;
            default: return Place::Other;
        }
    }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // From the opening quote; `text` gets the bytes between the quotes. A quote ends the string
    // unless an odd run of backslashes precedes it.
    bool string(std::string_view* text) {
        // `start` bounds the backward count of backslashes, so that it stops at the opening quote
        // and does not run into earlier text.
        const char* start = ++p_;
        for (;;) {
            const char* quote = find_byte(p_, end_, '"');
            if (quote == nullptr) return false;
            const char* run = quote;
            while (run > start && run[-1] == '\\') --run;
            p_ = quote + 1;
            // An even run means the backslashes escape each other: `"a\\"` ends at its last quote
            // (a run of 2), while in `"a\"b"` the inner quote has a run of 1 and the search goes
            // on.
            if (((quote - run) & 1) == 0) {
                if (text != nullptr) *text = std::string_view(start, static_cast<std::size_t>(quote - start));
                return true;
            }
        }
    }

    // Passes over a number, true, false or null without checking its spelling; the same bytes
    // reach the parser later, which does. An empty run, as in `[,`, is false.
    bool scalar() {
        const char* start = p_;
        while (p_ != end_) {
            const char c = *p_;
            if (c == ',' || c == '}' || c == ']' || c == ':' || c == '"' || c == '{' || c == '[' || c == ' ' ||
                c == '\n' || c == '\r' || c == '\t') {
                break;
            }
            ++p_;
        }
        return p_ != start;
    }

    // A list of the writer's form at a place that holds one: recorded and passed over.
    bool stored_list(Place place) {
        StoredRange range;
        const char* stop = nullptr;
        bool text = true;
        switch (place) {
            case Place::Messages:
                range.kind = ListKind::Messages;
                stop = writer_messages(p_, end_, range.count, range.text_bytes, nullptr);
                break;
            case Place::TokenEvents:
                range.kind = ListKind::TokenEvents;
                stop = writer_events(p_, end_, range.count, nullptr);
                break;
            case Place::Anchor:
                range.kind = ListKind::Anchor;
                stop = writer_bytes(p_, end_, range.count, nullptr);
                text = false;  // digits and punctuation only
                break;
            default: return false;
        }
        // The position has not moved yet, so value() can walk the same list again as an ordinary
        // array.
        if (stop == nullptr) return false;
        const std::string_view raw(p_, static_cast<std::size_t>(stop - p_));
        // writer_string leaves these two checks out, and here they run over the list in one go,
        // which is far cheaper than string by string. They are needed, because a range cut out is
        // not seen by the parser.
        if (text && (has_control_byte(raw) || !simdjson::validate_utf8(raw.data(), raw.size()))) return false;
        // Offsets rather than pointers: the mapping goes away after the load, while the same
        // offsets are used to read the list from the file again.
        range.begin = static_cast<std::size_t>(p_ - begin_);
        range.end = static_cast<std::size_t>(stop - begin_);
        found.push_back(range);
        p_ = stop;
        return true;
    }

    // `level` is the depth of the enclosing container, so an object or array found here is one
    // deeper.
    bool value(Place place, std::size_t level) {
        skip_space();
        if (p_ == end_) return false;
        // Tried before the generic walk. At places that hold no list stored_list returns at once,
        // so ordinary arrays lose nothing.
        if (*p_ == '[' && stored_list(place)) return true;
        switch (*p_) {
            case '{': return object(place, level + 1);
            case '[': return array(level + 1);
            case '"': return string(nullptr);
            default: return scalar();
        }
    }

    bool object(Place place, std::size_t level) {
        // Bounds the recursion of this walk with the limit the parser uses, so a deeply nested
        // file cannot exhaust the stack.
        if (level > support::json::max_depth) return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            if (p_ == end_ || *p_ != '"') return false;
            std::string_view key;
            if (!string(&key)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            // The key decides what the value may hold, which is how the place travels down from
            // the root to the lists.
            if (!value(inside(place, key), level)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    bool array(std::size_t level) {
        if (level > support::json::max_depth) return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            // Items are at Other, so a messages list in a foreign form is walked without recording
            // anything inside it.
            if (!value(Place::Other, level)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    const char* begin_;
    const char* p_;
    const char* end_;
};

// The lists cut out of the document for the parser: each stands in it as its number, which the
// reader takes once, at a place of its kind. A number the file itself held there fails, as any
// number in a list's place always did: it names a list already taken, or of another kind, or
// none, or leaves a list untaken.
struct StoredLists {
    // The text the ranges refer to; it is read again during decoding for the anchors, so it has to
    // stay in place until then.
    std::string_view document;
    std::shared_ptr<const ListSource> source;
    // The position in this vector is the number that stands in the document in the list's place.
    std::vector<StoredRange> ranges;
    std::vector<bool> taken;
    std::size_t taken_count = 0;

    // The list standing at `value`, or none when `value` is not a stand-in.
    const StoredRange* take(const std::optional<element>& value, ListKind kind) {
        if (!value || (value->type() != element_type::UINT64 && value->type() != element_type::INT64)) return nullptr;
        const auto index = u64(*value);
        // The three tests cover a number with no list, a list given out before and a list of
        // another kind. Each means that the file itself held a number there.
        if (index >= ranges.size() || taken[index] || ranges[index].kind != kind) throw Bad{};
        taken[index] = true;
        ++taken_count;
        return &ranges[index];
    }
    StoredArray array(const StoredRange& range) const {
        // An empty list is kept as a default StoredArray, whose empty() is what callers test, so
        // nothing is read back for it.
        if (range.count == 0) return {};
        return StoredArray(source, range.begin, range.end - range.begin, range.count, range.text_bytes);
    }
};

void read_snapshot(element value, CachedRollout& r, StoredLists* stored) {
    // The indexes below follow the order of this table; a key inserted in the middle shifts each
    // one after it.
    const auto f = fields_of(value, std::array<std::string_view, 14>{
                                        "threadId", "cwd", "surface", "agentKind", "parentThreadId", "display",
                                        "createdAtMs", "updatedAtMs", "tokenDays", "path", "paths",
                                        "messagesComplete", "messages", "tokenEvents"});
    CodexRolloutSnapshot& s = r.snapshot;
    s.thread_id = text(need(f[0]));
    s.cwd = text(need(f[1]));
    s.surface = named<SessionSurface>(need(f[2]));
    s.agent_kind = named<AgentKind>(need(f[3]));
    // Absent and null both mean no parent; the writer writes null.
    if (f[4] && !f[4]->is_null()) s.parent_thread_id = text(*f[4]);
    s.display = text(need(f[5]));
    s.created_at_ms = u64(need(f[6]));
    s.updated_at_ms = u64(need(f[7]));
    s.token_days = list_of(std::optional<element>(need(f[8])), &read_day);
    s.path = text(need(f[9]));
    s.paths = list_of(f[10], &read_text);
    if (f[11]) s.messages_complete = flag(*f[11]);
    // Either the stored form or the decoded vector is filled, not both. put_list,
    // trim_message_cache and full_snapshot build on that split.
    if (const auto* range = stored != nullptr ? stored->take(f[12], ListKind::Messages) : nullptr) {
        r.stored_messages = stored->array(*range);
    } else {
        s.messages = list_of(f[12], &read_message);
    }
    if (const auto* range = stored != nullptr ? stored->take(f[13], ListKind::TokenEvents) : nullptr) {
        r.stored_token_events = stored->array(*range);
    } else {
        s.token_events = list_of(f[13], &read_event);
    }
}

CachedRollout read_entry(element value, StoredLists* stored) {
    const auto f = fields_of(value, std::array<std::string_view, 8>{"fingerprint", "snapshot", "offset", "pending",
                                                                    "currentModel", "indexedMessageBytes", "anchor",
                                                                    "prefixHash"});
    CachedRollout r;
    const auto fp = fields_of(need(f[0]), std::array<std::string_view, 4>{"size", "modifiedNs", "changedNs", "identity"});
    // "changedNs" and "identity" may be absent and then read as 0. Such a stamp does not equal
    // that of a file with an inode, and continues() turns it down as well, so the file is read
    // from its start.
    r.fingerprint = {u64(need(fp[0])), u64(need(fp[1])), u64_or(fp[2]), u64_or(fp[3])};
    read_snapshot(need(f[1]), r, stored);
    r.offset = u64_or(f[2]);
    if (f[3]) bytes_of(*f[3], r.pending);
    if (f[4]) r.current_model = text(*f[4]);
    r.indexed_message_bytes = u64_or(f[5]);
    // The anchor is decoded at once, unlike the other two lists: it is limited to ANCHOR_BYTES and
    // continues() compares it with the file. The scan cannot fail here, since the same bytes
    // passed it when the range was found.
    if (const auto* range = stored != nullptr ? stored->take(f[6], ListKind::Anchor) : nullptr) {
        const char* at = stored->document.data();
        std::size_t count = 0;
        r.anchor.reserve(range->count);
        writer_bytes(at + range->begin, at + range->end, count, &r.anchor);
    } else if (f[6]) {
        bytes_of(*f[6], r.anchor);
    }
    // Absent gives 0, which refresh_cache and continues() take as "no hash": the file is read
    // again in full.
    r.prefix_hash = u64_or(f[7]);
    return r;
}

// Writes the document as the value tree of nlohmann's compact dump would, without building the
// tree: keys in table order, strings escaped the same way, invalid UTF-8 refused.
class Writer {
public:
    // The estimate is a reservation; a wrong one costs a reallocation or some memory, not
    // correctness.
    explicit Writer(std::size_t estimate) { out_.reserve(estimate); }

    void raw(std::string_view text) { out_.append(text); }
    void key(std::string_view name) {
        // Known keys need no escaping; a comma before any but the first of an object.
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_.append(name);
        out_.append("\":");
    }
    // A fresh container has no item yet, so the next key() or item() writes no comma.
    void open(char bracket) {
        out_.push_back(bracket);
        first_ = true;
    }
    // The container just closed is itself an item of its parent, so the next one there needs a
    // comma. For `{"a":[],"b":1}`: "[" sets first_, "]" clears it, and "b" gets its comma although
    // the list was empty. One flag is enough for any depth because of this.
    void close(char bracket) {
        out_.push_back(bracket);
        first_ = false;
    }
    void item() {
        if (!first_) out_.push_back(',');
        first_ = false;
    }
    void number(std::uint64_t value) {
        // A 64-bit number has at most 20 digits, so to_chars has room.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, static_cast<std::size_t>(end - digits));
    }
    void boolean(bool value) { out_.append(value ? "true" : "false"); }
    void string(std::string_view text) {
        // Only noted here: the writing goes on and encode_cache throws the result away at the end.
        if (!simdjson::validate_utf8(text.data(), text.size())) valid_ = false;
        out_.push_back('"');
        std::size_t from = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            // Plain bytes are not copied one by one; the run since `from` is appended when an
            // escape interrupts it, and the last run after the loop.
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(text.substr(from, i - from));
            from = i + 1;
            switch (c) {
                case '"': out_.append("\\\""); break;
                case '\\': out_.append("\\\\"); break;
                case '\b': out_.append("\\b"); break;
                case '\t': out_.append("\\t"); break;
                case '\n': out_.append("\\n"); break;
                case '\f': out_.append("\\f"); break;
                case '\r': out_.append("\\r"); break;
                default: {
                    static constexpr char HEX[] = "0123456789abcdef";
                    const char escaped[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
                    out_.append(escaped, sizeof escaped);
                }
            }
        }
        out_.append(text.substr(from));
        out_.push_back('"');
    }
    // Numbers and not a string, since the bytes may begin or end inside a UTF-8 character: "hi"
    // becomes `[104,105]`.
    void bytes(std::string_view data) {
        open('[');
        for (const unsigned char c : data) {
            item();
            number(c);
        }
        close(']');
    }

    // For a caller that found its own reason to drop the document; the effect is that of a string
    // that is not UTF-8.
    void fail() { valid_ = false; }
    bool valid() const { return valid_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    bool first_ = true;
    bool valid_ = true;
};

// One value as the writer writes it; a list writes its items, an object its members in order.
void put(Writer& w, const std::string& text) { w.string(text); }
void put(Writer& w, std::string_view text) { w.string(text); }
void put(Writer& w, std::uint64_t value) { w.number(value); }
void put(Writer& w, bool value) { w.boolean(value); }
// No value is written as null, so the member is present in either case.
void put(Writer& w, const std::optional<std::string>& text) {
    if (text) {
        w.string(*text);
    } else {
        w.raw("null");
    }
}
// Works for item types whose put() is declared further down: the call depends on T and those
// overloads are found at instantiation through the Writer argument, which lives in the same
// unnamed namespace.
template <class T>
void put(Writer& w, const std::vector<T>& items) {
    w.open('[');
    for (const auto& item : items) {
        w.item();
        put(w, item);
    }
    w.close(']');
}

// Members of the object being written: name, value, name, value, ...
void members(Writer&) {}
// Takes two arguments a time and recurses on the rest; the overload without members ends it. An
// odd number of arguments does not compile.
template <class Value, class... Rest>
void members(Writer& w, std::string_view name, const Value& value, const Rest&... rest) {
    w.key(name);
    put(w, value);
    members(w, rest...);
}
template <class... Members>
void object(Writer& w, const Members&... m) {
    w.open('{');
    members(w, m...);
    w.close('}');
}

// Names, order and the lack of white space are what writer_usage expects byte for byte.
void put(Writer& w, const CodexTokenUsage& u) {
    object(w, "inputTokens", u.input_tokens, "cachedInputTokens", u.cached_input_tokens, "outputTokens",
           u.output_tokens, "reasoningOutputTokens", u.reasoning_output_tokens, "totalTokens", u.total_tokens);
}
void put(Writer& w, const CodexTokenDay& d) {
    object(w, "date", d.date, "timestamp", d.timestamp, "model", d.model, "usage", d.usage);
}
// The member order is matched by the literals in writer_messages.
void put(Writer& w, const ArchivedMessage& m) { object(w, "timestamp", m.timestamp, "role", m.role, "text", m.text); }
// The member order is matched by writer_events, which also turns down an empty stream id. A list
// holding one is therefore read strictly on the next load and filled in there.
void put(Writer& w, const ArchivedTokenEvent& e) {
    object(w, "timestamp", e.timestamp, "model", e.model, "usage", e.usage, "cumulative", e.cumulative, "streamId",
           e.stream_id);
}
void put(Writer& w, const FileFingerprint& f) {
    object(w, "size", f.size, "modifiedNs", f.modified_ns, "changedNs", f.changed_ns, "identity", f.identity);
}

// A list decoded, or one stored: written as it was read, the same bytes as written anew. A stored
// one that no longer reads as found fails the whole document, which is then not written.
template <class T>
void put_list(Writer& w, const std::vector<T>& decoded, const StoredArray& stored) {
    // A stored list wins over the vector, which is empty in that case. Copying its bytes back
    // spares decoding and escaping lists that did not change, which is most of the file.
    if (stored.empty()) {
        put(w, decoded);
    } else if (auto raw = stored.raw()) {
        w.raw(*raw);
    } else {
        w.fail();
    }
}

void write_snapshot(Writer& w, const CachedRollout& r) {
    const CodexRolloutSnapshot& s = r.snapshot;
    w.open('{');
    members(w, "threadId", s.thread_id, "cwd", s.cwd, "surface", session::source::json_name(s.surface), "agentKind",
            session::source::json_name(s.agent_kind), "parentThreadId", s.parent_thread_id, "display", s.display,
            "createdAtMs", s.created_at_ms, "updatedAtMs", s.updated_at_ms, "tokenDays", s.token_days, "path", s.path,
            "paths", s.paths, "messagesComplete", s.messages_complete);
    // The key is written by hand, as the value may be raw bytes that put() knows nothing about.
    w.key("messages");
    put_list(w, s.messages, r.stored_messages);
    w.key("tokenEvents");
    put_list(w, s.token_events, r.stored_token_events);
    w.close('}');
}

}  // namespace

// ---- token usage --------------------------------------------------------------------------

CodexTokenUsage CodexTokenUsage::from_value(element value) {
    // Lenient where read_usage is strict: this takes the counts of a rollout record, in snake
    // case, and a count that is absent, negative or no integer is 0 and does not lose the event.
    auto count = [&](std::string_view key) -> std::uint64_t {
        auto v = member(value, key);
        if (!v) return 0;
        if (v->is_uint64()) return v->get_uint64().value_unsafe();
        if (v->is_int64()) {
            const auto i = v->get_int64().value_unsafe();
            return i >= 0 ? static_cast<std::uint64_t>(i) : 0;
        }
        return 0;
    };
    return {count("input_tokens"), count("cached_input_tokens"), count("output_tokens"),
            count("reasoning_output_tokens"), count("total_tokens")};
}

// ---- the cache file -----------------------------------------------------------------------

namespace {

// All or nothing: any Bad thrown below turns into none, so callers never see a cache with part of
// its entries.
std::optional<ArchiveCache> decode_parsed(tl::expected<element, std::string> parsed, StoredLists* stored) {
    if (!parsed) return std::nullopt;
    try {
        const auto root = fields_of(*parsed, std::array<std::string_view, 2>{"version", "files"});
        // Another version is not converted. The caller gets none and the entries are read again
        // from the rollouts.
        if (u64(need(root[0])) != CACHE_VERSION) return std::nullopt;
        const element files = need(root[1]);
        if (files.type() != element_type::OBJECT) throw Bad{};
        ArchiveCache cache;
        const simdjson::dom::object entries = files.get_object().value_unsafe();
        for (auto [key, value] : entries) {
            // emplace refuses a path that is already there, which catches a repeated key in
            // "files"; fields_of does not look at these keys.
            if (!cache.files.emplace(std::string(key), read_entry(value, stored)).second) throw Bad{};
        }
        // A list cut out but not claimed would be lost without a word. It shows that the locator
        // and the parser saw different structures, so the document is refused.
        if (stored != nullptr && stored->taken_count != stored->ranges.size()) throw Bad{};
        return cache;
    } catch (const Bad&) {
        return std::nullopt;
    }
}

// Reads a whole document. The lists of the writer's form are left where they lie, found by the
// locator and checked by its scanners, to be read again from `source` when asked for; the rest is
// parsed strictly, as is every list in another form.
std::optional<ArchiveCache> decode_document(std::string_view text, std::shared_ptr<const ListSource> source) {
    // Has to live through decode_parsed: the elements point into it, and what the cache keeps is
    // copied out.
    support::json::Parser parser;
    ListLocator locator(text);
    // Without a usable walk or without lists there is nothing to cut, and the parser gets the text
    // as it is.
    if (!locator.run() || locator.found.empty()) return decode_parsed(parser.parse(text), nullptr);
    StoredLists stored{text, std::move(source), std::move(locator.found), {}, 0};
    stored.taken.assign(stored.ranges.size(), false);
    std::string rest;
    std::size_t cut = 0;
    for (const auto& range : stored.ranges) cut += range.end - range.begin;
    rest.reserve(text.size() - cut + stored.ranges.size() * 8 + simdjson::SIMDJSON_PADDING);
    std::size_t at = 0;
    char digits[24];
    // Copies the text between the lists and puts the list's index where the list stood:
    // `"messages":[{...}],"tokenEvents":[{...}]` becomes `"messages":0,"tokenEvents":1`. The
    // result is still valid JSON, and it is small even when the message text is not.
    for (std::size_t i = 0; i < stored.ranges.size(); ++i) {
        const auto& range = stored.ranges[i];
        rest.append(text.substr(at, range.begin - at));
        rest.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, i).ptr - digits));
        at = range.end;
    }
    rest.append(text.substr(at));
    const std::size_t rest_size = rest.size();
    // The parser reads in wide steps and may look beyond the end, so there must be readable bytes
    // there. The size was taken before, to keep them out of the document, and the view is made
    // after, as the append may move the string.
    rest.append(simdjson::SIMDJSON_PADDING, ' ');
    return decode_parsed(parser.parse_padded(std::string_view(rest.data(), rest_size)), &stored);
}

// The file mapped for the load, not copied: fresh memory is what a load pays most for. A cache
// file is only ever replaced by a rename, never rewritten in place, so the mapped bytes stay as
// they were; nothing keeps the mapping past the load.
struct Mapping {
    void* at = MAP_FAILED;
    std::size_t size = 0;
    Mapping(int fd, std::size_t length) : size(length) {
        // mmap refuses a length of 0, so an empty file is left unmapped and text() answers with an
        // empty view.
        if (length > 0) at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    }
    ~Mapping() {
        if (at != MAP_FAILED) ::munmap(at, size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    std::optional<std::string_view> text() const {
        if (size == 0) return std::string_view();
        if (at == MAP_FAILED) return std::nullopt;
        return std::string_view(static_cast<const char*>(at), size);
    }
};

// A stored list read back and checked again: exactly the bytes found on load, still in the
// writer's form.
std::optional<std::string> read_list(const std::shared_ptr<const ListSource>& source, std::uint64_t offset,
                                     std::size_t length, bool text) {
    if (!source) return std::nullopt;
    auto raw = source->read(offset, length);
    if (!raw) return std::nullopt;
    // The scanners skip these two checks, so bytes read back from the file have to pass them again
    // before they are decoded or written.
    if (text && (has_control_byte(*raw) || !simdjson::validate_utf8(raw->data(), raw->size()))) return std::nullopt;
    return raw;
}

}  // namespace

// Owns the descriptor. The source is shared by the stored lists of a load, so it closes when the
// last of them is cleared or destroyed.
ListSource::~ListSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> ListSource::read(std::uint64_t offset, std::size_t length) const {
    // A negative descriptor means that the source is a text in memory.
    if (fd_ < 0) {
        // Written as two comparisons because offset + length could wrap around and pass a single
        // one.
        if (offset > text_.size() || length > text_.size() - offset) return std::nullopt;
        return text_.substr(static_cast<std::size_t>(offset), length);
    }
    // The descriptor names the file that was opened, not its path. After write_cache_file has
    // renamed a new file into place, the old one stays readable here with the offsets found on
    // load.
    return read_exact(fd_, offset, length);
}

std::optional<std::string> StoredArray::raw() const {
    auto raw = read_list(source_, offset_, length_, true);
    if (!raw) return std::nullopt;
    std::size_t count = 0;
    const char* end = raw->data() + raw->size();
    // Either scanner accepts the bytes found on load; each refuses the other's list.
    std::uint64_t bytes = 0;
    // The range does not say which kind of list it is, so both scanners get a try. Reaching
    // exactly the end with the same number of items is required; a scan that stops earlier means
    // other bytes.
    if (writer_messages(raw->data(), end, count, bytes, nullptr) == end && count == count_) return raw;
    if (writer_events(raw->data(), end, count, nullptr) == end && count == count_) return raw;
    return std::nullopt;
}

template <class T, class Scan>
std::optional<std::vector<T>> StoredArray::items(Scan scan) const {
    std::vector<T> out;
    // An empty list has no source, so it must be answered before the read.
    if (count_ == 0) return out;
    const auto raw = read_list(source_, offset_, length_, true);
    if (!raw) return std::nullopt;
    out.reserve(count_);
    std::size_t count = 0;
    const char* end = raw->data() + raw->size();
    // On a mismatch the items gathered so far are dropped; the caller gets the whole list or none.
    if (scan(raw->data(), end, count, &out) != end || count != count_) return std::nullopt;
    return out;
}

std::optional<std::vector<ArchivedMessage>> StoredArray::messages() const {
    // Wrapped in a lambda because writer_messages has one parameter more, the text's byte count,
    // which is not needed here.
    return items<ArchivedMessage>([](const char* p, const char* end, std::size_t& count, auto* out) {
        std::uint64_t bytes = 0;
        return writer_messages(p, end, count, bytes, out);
    });
}

std::optional<std::vector<ArchivedTokenEvent>> StoredArray::token_events() const {
    return items<ArchivedTokenEvent>(&writer_events);
}

// Works on a copy and leaves the entry with its stored lists, so a merge does not make the cache
// grow in memory.
CodexRolloutSnapshot full_snapshot(const CachedRollout& entry) {
    CodexRolloutSnapshot out = entry.snapshot;
    if (!entry.stored_messages.empty()) {
        if (auto messages = entry.stored_messages.messages()) {
            out.messages = std::move(*messages);
        } else {
            // A messages list that cannot be read back is reported as incomplete, which sends
            // search_rollout to the rollout files.
            out.messages_complete = false;
        }
    }
    if (!entry.stored_token_events.empty()) {
        if (auto events = entry.stored_token_events.token_events()) out.token_events = std::move(*events);
    }
    return out;
}

// Moves the stored lists into the snapshot for good. Stored ranges are cleared even when they
// could not be read, so after false the entry lacks data and the caller has to discard it;
// read_attempt starts over and decode_for_merge drops the entry.
bool decode_stored(CachedRollout& entry) {
    bool read = true;
    if (!entry.stored_messages.empty()) {
        auto messages = entry.stored_messages.messages();
        read = read && messages;
        if (messages) entry.snapshot.messages = std::move(*messages);
        entry.stored_messages.clear();
    }
    if (!entry.stored_token_events.empty()) {
        auto events = entry.stored_token_events.token_events();
        read = read && events;
        if (events) entry.snapshot.token_events = std::move(*events);
        entry.stored_token_events.clear();
    }
    return read;
}

std::optional<ArchiveCache> decode_cache(std::string_view text_in) {
    // An own copy of the text, since the stored ranges refer to the source and not to the caller's
    // view. They are decoded right below, so the result does not depend on either.
    auto source = std::make_shared<const ListSource>(std::string(text_in));
    auto cache = decode_document(text_in, source);
    if (cache) {
        for (auto& [key, entry] : cache->files) decode_stored(entry);
    }
    return cache;
}

// Each failure gives an empty cache and not an error: the cache holds nothing that cannot be read
// again from the rollouts.
ArchiveCache read_cache_file(const fs::path& cache_path) {
    struct stat st {};
    auto opened = support::cache::open_regular(cache_path, st);
    if (!opened) return {};
    support::cache::File file = std::move(*opened);
    const int fd = file.fd();
    // Another user's file could steer what this process reads from its rollouts.
    if (st.st_uid != ::geteuid()) return {};
    // Far above any real cache: a larger file is not held in memory but rebuilt.
    if (static_cast<std::uint64_t>(st.st_size) > CACHE_FILE_LIMIT) return {};
    // Mapped for the size taken when the file was opened, the same value that passed the limit
    // above.
    const Mapping mapping(fd, static_cast<std::size_t>(st.st_size));
    const auto text_in = mapping.text();
    if (!text_in) return {};
    // The stored lists are read back through the descriptor, not the mapping.
    auto cache = decode_document(*text_in, std::make_shared<const ListSource>(file.release()));
    if (!cache) return {};
    for (auto& [key, entry] : cache->files) {
        // Events that came through the strict reader may lack a stream id. It has to be there
        // before event_key compares events by stream.
        hydrate_stream_ids(entry.snapshot);
        // Pending bytes are counted in the offset, so it moves back by their number: 500 with 20
        // pending becomes 480. The anchor and the hash were taken for the longer prefix and no
        // longer fit. Setting the hash to 0 makes refresh_cache and continues() pass the entry
        // over, and the file is read from its start.
        if (!entry.pending.empty()) {
            entry.offset = entry.offset > entry.pending.size() ? entry.offset - entry.pending.size() : 0;
            entry.anchor.clear();
            entry.prefix_hash = 0;
            entry.pending.clear();
        }
    }
    return std::move(*cache);
}

std::optional<std::string> encode_cache(const ArchiveCache& cache) {
    std::size_t estimate = 64;
    for (const auto& [key, r] : cache.files) {
        // An anchor byte takes up to four characters, three digits and a comma. The other
        // constants are rough room for keys and punctuation.
        estimate += key.size() + 1024 + r.anchor.size() * 4;
        for (const auto& m : r.snapshot.messages) estimate += m.text.size() + m.timestamp.size() + 48;
        estimate += r.stored_messages.length() + r.stored_token_events.length();
        estimate += r.snapshot.token_events.size() * 256;
    }
    Writer w(estimate);
    w.open('{');
    w.key("version");
    w.number(cache.version);
    w.key("files");
    w.open('{');
    for (const auto& [key, r] : cache.files) {
        // The path is a key that may need escaping, so it goes through item() and string() and not
        // through key(), which writes names as they are.
        w.item();
        w.string(key);
        w.raw(":");
        w.open('{');
        members(w, "fingerprint", r.fingerprint);
        w.key("snapshot");
        write_snapshot(w, r);
        members(w, "offset", r.offset);
        // Left out when empty, and the reader then leaves the vector empty.
        if (!r.pending.empty()) {
            w.key("pending");
            w.bytes(std::string_view(reinterpret_cast<const char*>(r.pending.data()), r.pending.size()));
        }
        members(w, "currentModel", r.current_model, "indexedMessageBytes", r.indexed_message_bytes);
        // Bytes, not text.
        w.key("anchor");
        w.bytes(r.anchor);
        members(w, "prefixHash", r.prefix_hash);
        w.close('}');
    }
    w.close('}');
    w.close('}');
    // One text that is not UTF-8, or one stored list that no longer reads, refuses the document as
    // a whole.
    if (!w.valid()) return std::nullopt;
    return w.take();
}

void write_cache_file(const fs::path& cache_path, const ArchiveCache& cache) {
    std::error_code ec;
    // A bare file name has an empty parent, and that cannot be created, so the current folder
    // stands in.
    fs::create_directories(cache_path.parent_path().empty() ? fs::path(".") : cache_path.parent_path(), ec);
    if (ec) return;
    const auto document = encode_cache(cache);
    // The file on disk stays as it was. Nothing is reported to the caller here or below, since a
    // run works without its cache being saved.
    if (!document) return;
    const std::string name = cache_path.filename().string();
    support::replace_file::Options options;
    // The cache is ours alone: a link at its name is replaced, as it always was.
    options.links = support::replace_file::Links::Replace;
    // An older version's temporary: "<name>.XXXXXX.tmp".
    options.old_temporary = [before = name + "."](std::string_view entry) {
        return support::replace_file::is_mkstemp_name(entry, before, ".tmp");
    };
    auto replaced = support::replace_file::replace(cache_path, *document, options);
    if (!replaced) support::debug_log::debug_log(support::LogLevel::Warning, replaced.error().message());
}

// ---- small operations ---------------------------------------------------------------------

namespace {

// Where a text of more than `chars` characters (code points) is cut: the byte length of its first
// `chars` characters; nothing when the text has no more than that. Whether a text was cut is
// known only from here: the cut text with its "…" can have as many bytes as the whole one.
std::optional<std::size_t> cut_point(std::string_view text, std::size_t chars) {
    // Trace for "añb" with `chars` 2: "a" takes one byte and "ñ" two, so i stops at 3, below the
    // size 4, and 3 is the cut. With `chars` 3 it reaches 4 and there is no cut, so a text of
    // exactly `chars` characters stays whole.
    std::size_t count = 0;
    std::int32_t i = 0;
    const auto size = static_cast<std::int32_t>(text.size());
    while (i < size && count < chars) {
        U8_FWD_1(reinterpret_cast<const std::uint8_t*>(text.data()), i, size);
        ++count;
    }
    if (i >= size) return std::nullopt;
    return static_cast<std::size_t>(i);
}

// The "…" comes on top of the cut, so a shortened text has one character more than the limit.
std::string cut_text(std::string_view text, std::optional<std::size_t> cut) {
    if (!cut) return std::string(text);
    return std::string(text.substr(0, *cut)) + "\u2026";
}

}  // namespace

std::string truncate(std::string_view text_in, std::size_t chars) { return cut_text(text_in, cut_point(text_in, chars)); }

void hydrate_stream_ids(CodexRolloutSnapshot& snapshot) {
    // The main path is taken from the list of paths when it is missing, since it serves as the
    // stream id below.
    if (snapshot.path.empty() && !snapshot.paths.empty()) snapshot.path = snapshot.paths.front();
    if (snapshot.path.empty()) return;
    for (auto& e : snapshot.token_events) {
        // rebuild_token_days keeps one running total per stream id. With empty ids the counters of
        // different files would be taken for one counter and subtracted from each other.
        if (e.stream_id.empty()) e.stream_id = snapshot.path;
    }
}

// The originator is asked first and the source only when it says nothing. Among the substrings the
// first match wins, so a name with both "desktop" and "exec" is App.
SessionSurface classify_surface(element payload) {
    const auto originator = str(member(payload, "originator")).value_or("");
    if (originator == "Claude Cowork" || originator == "Claude Code") return SessionSurface::Integration;
    std::string lower(originator);
    for (auto& c : lower) {
        // Lowers ASCII letters only, which is enough for the words looked for and does not depend
        // on the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("desktop") != std::string::npos) return SessionSurface::App;
    if (lower.find("tui") != std::string::npos) return SessionSurface::Cli;
    if (lower.find("exec") != std::string::npos) return SessionSurface::Exec;
    // The source may also be an object, as classify_agent expects. str() then gives none, none
    // equals no name, and the result is Unknown.
    const auto source = str(member(payload, "source"));
    if (source == "cli") return SessionSurface::Cli;
    if (source == "exec") return SessionSurface::Exec;
    if (source == "vscode") return SessionSurface::App;
    if (source == "appServer" || source == "app_server") return SessionSurface::Integration;
    return SessionSurface::Unknown;
}

// Looks for source → subagent → thread_spawn → parent_thread_id. A missing "subagent" means Root,
// a spawn means Subagent with its parent when one is named, and any other content of "subagent"
// means Internal. The surface is passed through unchanged.
AgentClass classify_agent(std::optional<element> source, SessionSurface surface) {
    AgentClass out{AgentKind::Root, surface, std::nullopt};
    if (!source) return out;
    const auto subagent = member(*source, "subagent");
    if (!subagent) return out;
    if (const auto spawn = member(*subagent, "thread_spawn")) {
        out.kind = AgentKind::Subagent;
        if (auto parent = str(member(*spawn, "parent_thread_id"))) out.parent_thread_id = std::string(*parent);
    } else {
        out.kind = AgentKind::Internal;
    }
    return out;
}

// Gives role and text of a record that holds a message, from either of two record types, and none
// for the rest. Blank texts are dropped here for events. The text is not trimmed or cut yet, which
// lets search_rollout match against all of it.
std::optional<std::pair<std::string, std::string>> message_text(element line) {
    const auto payload = member(line, "payload");
    if (!payload) return std::nullopt;
    const auto type = str(member(line, "type"));
    if (type == "response_item") {
        auto m = response_item_message_text(*payload);
        if (!m) return std::nullopt;
        return std::pair{std::move(std::get<0>(*m)), std::move(std::get<1>(*m))};
    }
    if (type == "event_msg") {
        auto m = event_message_text(*payload);
        if (!m || support::text::trim_whitespace(m->second).empty()) return std::nullopt;
        return m;
    }
    return std::nullopt;
}

// Sums the events into one record per date and model. It starts from nothing each time, so it can
// be called again after a read or a merge. Running totals are turned into increments in list
// order, so the events of a stream must stand in time order.
void rebuild_token_days(CodexRolloutSnapshot& snapshot) {
    struct DayAccum {
        std::string timestamp;
        CodexTokenUsage usage;
    };
    std::map<std::string, CodexTokenUsage> last_totals;
    std::set<EventKey> seen;
    std::map<std::pair<std::string, std::string>, DayAccum> days;
    for (const auto& e : snapshot.token_events) {
        CodexTokenUsage inc = e.usage;
        // A running total counts by what it added: totals of 100, 150 and 30 give 100, 50 and 30.
        // The 30 is below the last total, which is read as a counter that began again, so it
        // counts whole.
        if (e.cumulative) {
            auto last = last_totals.find(e.stream_id);
            if (last != last_totals.end() && e.usage.total_tokens >= last->second.total_tokens) {
                // A single count may go down while the total goes up; it then adds 0 instead of
                // wrapping around.
                auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
                const auto& l = last->second;
                inc = {sub(e.usage.input_tokens, l.input_tokens), sub(e.usage.cached_input_tokens, l.cached_input_tokens),
                       sub(e.usage.output_tokens, l.output_tokens),
                       sub(e.usage.reasoning_output_tokens, l.reasoning_output_tokens),
                       sub(e.usage.total_tokens, l.total_tokens)};
            }
            // Must come before the check for repeats. Suppose stream B starts with a copy of an
            // event with total 100 from stream A and goes on to 130. The copy is not counted but
            // sets B's base, so 30 is added; without the base the whole 130 would be.
            last_totals[e.stream_id] = e.usage;
        }
        // The key leaves the stream out, so an event copied into a second file counts once.
        if (!seen.insert(event_key(e, false)).second) continue;
        std::string date = "unknown";
        const auto& ts = e.timestamp;
        // The date is the first ten bytes. A stamp shorter than that, or one where the cut would
        // fall inside a UTF-8 character, goes under "unknown", which also keeps the date valid for
        // the writer.
        if (ts.size() >= 10 && (ts.size() == 10 || (static_cast<unsigned char>(ts[10]) & 0xC0) != 0x80)) {
            date = ts.substr(0, 10);
        }
        auto& day = days[{date, e.model}];
        // Keeps the earliest stamp of the day, compared as text.
        if (day.timestamp.empty() || day.timestamp > ts) day.timestamp = ts;
        day.usage.input_tokens = add_saturating(day.usage.input_tokens, inc.input_tokens);
        day.usage.cached_input_tokens = add_saturating(day.usage.cached_input_tokens, inc.cached_input_tokens);
        day.usage.output_tokens = add_saturating(day.usage.output_tokens, inc.output_tokens);
        day.usage.reasoning_output_tokens =
            add_saturating(day.usage.reasoning_output_tokens, inc.reasoning_output_tokens);
        day.usage.total_tokens = add_saturating(day.usage.total_tokens, inc.total_tokens);
    }
    snapshot.token_days.clear();
    // The map is ordered by date and then by model, and the list comes out in that order.
    for (auto& [key, day] : days) {
        snapshot.token_days.push_back({key.first, std::move(day.timestamp), key.second, day.usage});
    }
}

// Gives the message budget to the most recently updated entries first. An entry that does not fit
// loses its messages, but later ones may still fit: with a budget of 100 and sizes 60, 50 and 30,
// the 50 is dropped and the 60 and the 30 stay. Returns whether something was dropped. An emptied
// entry weighs 0, so a second call reports nothing new.
bool trim_message_cache(ArchiveCache& cache) {
    std::vector<std::pair<std::uint64_t, CachedRollout*>> order;
    std::vector<const std::string*> keys;
    for (auto& [key, entry] : cache.files) order.emplace_back(entry.snapshot.updated_at_ms, &entry);
    // std::map iterates by key ascending, so a stable sort by time keeps keys ascending per time.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::uint64_t left = MAX_CACHE_MESSAGE_BYTES;
    bool trimmed = false;
    for (auto& [updated, entry] : order) {
        // Adds the stored and the decoded form; one of them is empty, so nothing counts twice.
        std::uint64_t total = entry->stored_messages.text_bytes();
        for (const auto& m : entry->snapshot.messages) total += m.text.size();
        if (total > left) {
            entry->snapshot.messages.clear();
            entry->stored_messages.clear();
            // Without its messages the snapshot must not pass for complete, or a search would find
            // nothing where the rollout has a match.
            entry->snapshot.messages_complete = false;
            // Follows the list: add_message adds to this sum, and an old value would hold back
            // messages from an empty list.
            entry->indexed_message_bytes = 0;
            trimmed = true;
        } else {
            left -= total;
        }
    }
    return trimmed;
}

// ---- refresh ------------------------------------------------------------------------------

std::optional<FileFingerprint> read_fingerprint(const fs::path& path) {
    auto v = support::cache::FileVersion::read(path);
    if (!v) return std::nullopt;
    // The inode serves as identity, so a file replaced under the same name is told from one that
    // was appended to.
    return FileFingerprint{v->len, saturate(v->modified_ns), saturate(v->changed_ns), v->inode};
}

namespace {

// What a folder of rollouts that cannot be listed takes from the answer.
constexpr std::string_view UNLISTED_THREADS = "the Codex threads it holds are missing from this answer";

std::vector<fs::path> collect_rollouts(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (const auto st = fs::status(root, ec); ec || !fs::exists(st)) {
        if (ec) support::partial_answer::say_unreadable(root, ec, UNLISTED_THREADS);
        return files;
    }
    // A work list in place of recursion. The depth goes with each folder, and the cap also ends a
    // chain of links that leads back up, as is_directory follows links.
    std::vector<std::pair<fs::path, std::size_t>> folders{{root, 0}};
    while (!folders.empty()) {
        // Named apart, not bound as a pair: the listing's callback below uses the depth.
        const fs::path folder = std::move(folders.back().first);
        const std::size_t depth = folders.back().second;
        folders.pop_back();
        if (depth > MAX_DEPTH) continue;
        support::partial_answer::each_listed(folder, UNLISTED_THREADS, [&](const fs::directory_entry& entry) {
            std::error_code entry_ec;
            if (entry.is_directory(entry_ec)) {
                folders.emplace_back(entry.path(), depth + 1);
            } else if (!entry_ec && entry.path().extension() == ".jsonl") {
                files.push_back(entry.path());
            }
        });
    }
    // The order of a folder listing is not defined; sorting makes the order of reading the same
    // from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

// Accepts an object in which "type", "timestamp" and "payload" occur at most once, and "type" at
// most once within the payload. Lookups by key would otherwise pick one of several values. The
// payload may be null or absent but no other non-object; repeats of other keys are not looked at.
bool line_is_header(element line) {
    if (!line.is_object()) return false;
    int type = 0, stamp = 0, payload = 0;
    const simdjson::dom::object object = line.get_object().value_unsafe();
    for (auto [key, value] : object) {
        if (key == "type") {
            ++type;
        } else if (key == "timestamp") {
            ++stamp;
        } else if (key == "payload") {
            ++payload;
            if (!value.is_null()) {
                if (!value.is_object()) return false;
                int payload_type = 0;
                const simdjson::dom::object fields = value.get_object().value_unsafe();
                for (auto field : fields) payload_type += field.key == "type" ? 1 : 0;
                if (payload_type > 1) return false;
            }
        }
    }
    return type <= 1 && stamp <= 1 && payload <= 1;
}

// One attempt's working state and the line steps applied to it.
class RolloutRead {
public:
    RolloutRead(CachedRollout& state, support::json::Parser& parser)
        : state_(state), messages_(state.snapshot.messages), parser_(parser) {
        // Events already in the snapshot are entered first, so reading on does not add one a
        // second time. The message set does the same for its list, and both need the lists decoded
        // before this constructor runs.
        for (const auto& e : state.snapshot.token_events) events_.insert(event_key(e, true));
    }

    // False when the line is unfinished and must wait for the next read. `line` is followed by
    // SIMDJSON_PADDING readable bytes.
    bool apply(std::string_view line, bool complete) {
        auto parsed = parser_.parse_padded(line);
        // A bad line that is finished will not get better, so it is passed over with true. An
        // unfinished one may just lack its rest, and false leaves it for a later read.
        if (!parsed || !line_is_header(*parsed)) return !complete ? false : true;
        const element record = *parsed;
        const auto type = str(member(record, "type"));
        const auto payload = member(record, "payload");
        const auto payload_type = payload ? str(member(*payload, "type")) : std::nullopt;
        const auto timestamp = str(member(record, "timestamp"));
        auto& s = state_.snapshot;
        // Done for each record, also for those not used below, so the update time follows the last
        // activity. The creation time is the first stamp in the file, the update time the largest.
        if (timestamp) {
            if (const auto ms = time_ms(*timestamp)) {
                if (s.created_at_ms == 0) s.created_at_ms = ms;
                if (ms > s.updated_at_ms) s.updated_at_ms = ms;
            }
        }
        const bool relevant = (type == "response_item" && payload_type == "message") || type == "session_meta" ||
                              type == "turn_context" || type == "event_msg";
        if (!relevant) return true;
        const std::string stamp(timestamp.value_or(""));
        if (type == "event_msg" && payload_type == "token_count") token_event(record, stamp);
        if (type == "session_meta") session_meta(payload);
        if (type == "turn_context" && payload) {
            // Remembered in the state, not in the reader: later token events take the model from
            // it, also after a load that reads on from the offset.
            if (auto model = str(member(*payload, "model"))) state_.current_model = std::string(*model);
            // Fills in a folder the session record did not give; it does not replace one.
            if (s.cwd.empty()) {
                if (auto cwd = str(member(*payload, "cwd"))) s.cwd = std::string(*cwd);
            }
        }
        if (auto m = message_text(record)) add_message(stamp, std::move(m->first), m->second);
        return true;
    }

private:
    void token_event(element record, const std::string& stamp) {
        bool cumulative = true;
        // Looks for a running total in two places and takes the amount of the last turn only when
        // there is none. The flag records which it was, as rebuild_token_days subtracts totals but
        // adds amounts as they are.
        auto usage = record.at_pointer("/payload/info/total_token_usage");
        if (usage.error()) usage = record.at_pointer("/payload/total_token_usage");
        if (usage.error()) {
            usage = record.at_pointer("/payload/info/last_token_usage");
            cumulative = false;
        }
        if (usage.error()) return;
        const auto counts = CodexTokenUsage::from_value(usage.value_unsafe());
        if (counts.all_zero()) return;
        // The path of the file is the stream id, so the counters of a thread's files stay apart
        // after a merge.
        ArchivedTokenEvent e{stamp, state_.current_model, counts, cumulative, state_.snapshot.path};
        if (events_.insert(event_key(e, true)).second) state_.snapshot.token_events.push_back(std::move(e));
    }

    void session_meta(std::optional<element> payload) {
        auto& s = state_.snapshot;
        // The last session record decides alone: what an earlier one set is cleared first, even
        // when this one has no payload. An empty thread id left behind means that refresh_cache
        // keeps no entry for the file.
        s.thread_id.clear();
        s.cwd.clear();
        std::optional<element> source;
        SessionSurface surface = SessionSurface::Unknown;
        if (payload) {
            auto id = member(*payload, "id");
            if (!id) id = member(*payload, "session_id");
            s.thread_id = std::string(str(id).value_or(""));
            s.cwd = std::string(str(member(*payload, "cwd")).value_or(""));
            source = member(*payload, "source");
            surface = classify_surface(*payload);
        }
        auto kind = classify_agent(source, surface);
        s.agent_kind = kind.kind;
        s.surface = kind.surface;
        s.parent_thread_id = std::move(kind.parent_thread_id);
    }

    void add_message(const std::string& stamp, std::string role, std::string_view raw) {
        auto& s = state_.snapshot;
        // Trimmed before it is cut and compared, so copies of a message that differ in outer white
        // space count as one.
        const auto trimmed = support::text::trim_whitespace(raw);
        const auto cut = cut_point(trimmed, MESSAGE_CHARS);
        ArchivedMessage m{stamp, std::move(role), cut_text(trimmed, cut)};
        // Read now, because `m` may be moved into the list below.
        const bool user = m.role == "user";
        if (!messages_.contains(m)) {
            if (s.messages.size() >= MAX_MESSAGES) {
                s.messages_complete = false;
            } else {
                // A message that would pass the byte limit is left out, but a shorter one after it
                // may still go in: with a limit of 100 and 90 used, 20 more is refused and 8 is
                // taken. Any refusal marks the list as incomplete.
                const auto sum = state_.indexed_message_bytes + m.text.size();
                // A cut message counts too: its tail is in the file alone, so a search has to go
                // there.
                if (sum > MAX_SNAPSHOT_MESSAGE_BYTES || cut) s.messages_complete = false;
                if (sum <= MAX_SNAPSHOT_MESSAGE_BYTES) {
                    s.messages.push_back(std::move(m));
                    // Right after the append, as the set indexes the last element of the list.
                    messages_.added();
                    state_.indexed_message_bytes = sum;
                }
            }
        }
        // Outside the checks above on purpose: the latest user message is shown even when it
        // repeats an older one or no longer fits the limits.
        if (user) s.display = truncate(trimmed, DISPLAY_CHARS);
    }

    CachedRollout& state_;
    MessageSet messages_;
    std::set<EventKey> events_;
    support::json::Parser& parser_;
};

// Decides whether an entry may be read on from its offset, which holds only if the bytes before it
// are the ones read last time. Cheap tests on the stamps come first, then the anchor, then the
// hash over the whole prefix.
bool continues(const CachedRollout& prev, const FileFingerprint& fp, const support::cache::File& file) {
    // No identity, or a stamp without a part below one second, proves too little, so the file is
    // read from its start.
    if (fp.identity == 0 || whole_seconds(fp.changed_ns)) return false;
    if (prev.fingerprint.identity != fp.identity || whole_seconds(prev.fingerprint.changed_ns)) return false;
    // A hash of 0 stands for none. A file shorter than the offset was cut or rewritten.
    if (prev.prefix_hash == 0 || fp.size < prev.offset) return false;
    // Appending makes a file longer. The same size under another stamp points to a change in
    // place, so it is not continued.
    if (fp.size == prev.fingerprint.size &&
        (fp.modified_ns != prev.fingerprint.modified_ns || fp.changed_ns != prev.fingerprint.changed_ns)) {
        return false;
    }
    if (!prev.anchor.empty()) {
        // Keeps the subtraction below from wrapping around.
        if (prev.anchor.size() > prev.offset) return false;
        // The last bytes before the offset, one small read, which turns away most rewritten files
        // before the whole prefix is hashed.
        auto back = read_exact(file.fd(), prev.offset - prev.anchor.size(), prev.anchor.size());
        if (!back || *back != prev.anchor) return false;
    }
    auto hash = hash_prefix_bytes(file, prev.offset);
    return hash && *hash == prev.prefix_hash;
}

// One read of a file against the stamp `fp`; none when the file gets no entry.
std::optional<CachedRollout> read_attempt(const fs::path& path, const std::string& key, const FileFingerprint& fp,
                                          const std::optional<CachedRollout>& previous, support::json::Parser& parser) {
    auto file = open_rollout(path);
    if (!file.is_open()) return std::nullopt;
    CachedRollout state;
    std::uint64_t hash = FNV_OFFSET_BASIS;
    bool continued = false;
    if (previous && continues(*previous, fp, file)) {
        // A copy, because refresh_cache may need the previous entry for another attempt when the
        // file changes during this one.
        state = *previous;
        hash = previous->prefix_hash;
        // Lists that no longer read as stored: the whole file is read again.
        continued = decode_stored(state);
    }
    if (!continued) {
        // Starts from a clean state, also after a failed decode that may have filled one of the
        // lists.
        state = CachedRollout();
        hash = FNV_OFFSET_BASIS;
        state.snapshot.path = key;
        state.snapshot.paths = {key};
        state.snapshot.messages_complete = true;
        // Holds for token events that come before the first record naming a model.
        state.current_model = "unknown";
    }
    {
        RolloutRead reader(state, parser);
        // Bytes appended after the stamp was taken are left for a later read. A line over the
        // reader's bound may still be a message: it is read shortened (its runaway strings cut),
        // never held whole. The hash goes over the file's bytes as they pass.
        support::lines::LineReader lines(file.fd(), state.offset, support::lines::MAX_LINE_BYTES,
                                         support::lines::READ_BLOCK, fp.size);
        lines.long_lines(support::lines::LineReader::Long::Shorten);
        // `running` covers the bytes the reader has passed, `hash` those up to the last line
        // applied. They are kept apart so that the stored hash does not go beyond the stored
        // offset.
        std::uint64_t running = hash;
        lines.observe([&running](std::uint64_t, std::string_view bytes) { running = fnv1a(running, bytes); },
                      support::lines::LineReader::Shown::Every);
        std::string_view line;
        for (;;) {
            const auto step = lines.next(line);
            // A read error gives up the whole attempt; a state that ends at some middle line is
            // not kept.
            if (step == support::lines::LineReader::Step::Error) return std::nullopt;
            if (step == support::lines::LineReader::Step::End) break;
            if (!lines.terminated()) {
                // An unfinished last line counts only when it already reads as a record (and was
                // read whole: the observer does not show it).
                if (!lines.shortened() && reader.apply(line, false)) {
                    // consumed() does not count the unfinished line yet, so its length is added
                    // here, and its bytes are added to the hash by hand.
                    state.offset = lines.consumed() + line.size();
                    hash = fnv1a(running, line);
                }
                break;
            }
            reader.apply(line, true);
            // Offset and hash move together: prefix_hash has to be the hash of exactly the first
            // `offset` bytes, or the next continues() would refuse the entry.
            state.offset = lines.consumed();
            hash = running;
        }
    }
    // The bytes just before the offset, or everything when fewer were read; with an offset of 10
    // the anchor is at most those 10 bytes.
    const auto anchor_size = static_cast<std::size_t>(std::min<std::uint64_t>(state.offset, ANCHOR_BYTES));
    auto anchor = read_exact(file.fd(), state.offset - anchor_size, anchor_size);
    if (!anchor) return std::nullopt;
    state.anchor = std::move(*anchor);
    state.fingerprint = fp;
    state.prefix_hash = hash;
    // The days are derived from the events, so they are computed again once the events are final.
    rebuild_token_days(state.snapshot);
    return state;
}

}  // namespace

// Brings the entries in line with the files under the root and returns whether the cache was
// touched. `stamp` is called before and after each read, and an entry is kept only when both
// agree, so no entry joins old content with a new stamp.
bool refresh_cache(ArchiveCache& cache, const fs::path& rollout_root, StampReader stamp) {
    const auto files = collect_rollouts(rollout_root);
    std::vector<std::string> keys;
    keys.reserve(files.size());
    for (const auto& f : files) keys.push_back(path_text(f));
    // Views into `keys`, which must not change while they are used.
    std::set<std::string_view> known(keys.begin(), keys.end());
    bool changed = false;
    for (auto it = cache.files.begin(); it != cache.files.end();) {
        if (known.count(it->first) == 0) {
            it = cache.files.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    // One parser for every line of every file: its buffers grow to the longest line once.
    support::json::Parser parser;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto fp = stamp(files[i]);
        // A file without a stamp is passed over, and an entry it already has stays.
        if (!fp) continue;
        auto found = cache.files.find(keys[i]);
        if (found != cache.files.end()) {
            const auto& e = found->second;
            // Equal stamps alone are not enough: the entry needs a hash, and the stamp an identity
            // and a part below one second. Otherwise the file is read again, and continues() turns
            // it down for the same reasons.
            if (e.fingerprint == *fp && e.prefix_hash != 0 && fp->identity != 0 && !whole_seconds(fp->changed_ns)) {
                continue;
            }
        }
        std::optional<CachedRollout> previous;
        if (found != cache.files.end()) {
            // Taken out of the cache before the read, so a file that can no longer be read, or
            // that keeps changing, ends up without an entry instead of with an outdated one.
            previous = std::move(found->second);
            cache.files.erase(found);
        }
        changed = true;
        for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
            auto state = read_attempt(files[i], keys[i], *fp, previous, parser);
            if (!state) break;
            auto again = stamp(files[i]);
            if (!again) break;
            // The same stamp after the read means the file held still. Otherwise the next attempt
            // goes against the new stamp, again from `previous`, until READ_ATTEMPTS is used up.
            if (*again == *fp) {
                // Without a thread id there is nothing to merge the entry under.
                if (!state->snapshot.thread_id.empty()) {
                    hydrate_stream_ids(state->snapshot);
                    cache.files.insert_or_assign(keys[i], std::move(*state));
                }
                break;
            }
            fp = again;
        }
    }
    return changed;
}

// ---- merge --------------------------------------------------------------------------------

void merge_snapshot(CodexRolloutSnapshot& existing, CodexRolloutSnapshot incoming) {
    // Equal times are decided by the path, so the outcome does not hang on which of the two came
    // first.
    const bool newer = incoming.updated_at_ms > existing.updated_at_ms ||
                       (incoming.updated_at_ms == existing.updated_at_ms && incoming.path > existing.path);
    // Worked out before the fields are overwritten below; an empty display of the newer part does
    // not hide the older one.
    const std::string fallback = newer && !incoming.display.empty() ? incoming.display : existing.display;
    // Zero means unknown, so it must not win as the minimum: 0 and 700 give 700, while 500 and 700
    // give 500.
    if (existing.created_at_ms == 0 || incoming.created_at_ms == 0) {
        existing.created_at_ms = std::max(existing.created_at_ms, incoming.created_at_ms);
    } else {
        existing.created_at_ms = std::min(existing.created_at_ms, incoming.created_at_ms);
    }
    existing.updated_at_ms = std::max(existing.updated_at_ms, incoming.updated_at_ms);
    existing.messages_complete = existing.messages_complete && incoming.messages_complete;
    // Before `path` may be replaced by the newer one, or the older file would drop out of the list
    // that a search goes through.
    if (existing.paths.empty()) existing.paths.push_back(existing.path);
    auto add_path = [&](const std::string& p) {
        const fs::path candidate(p);
        for (const auto& have : existing.paths) {
            // Compared as paths and not as text, so `a//b` and `a/b` count as the same file.
            if (fs::path(have) == candidate) return;
        }
        existing.paths.push_back(p);
    };
    for (const auto& p : incoming.paths) add_path(p);
    add_path(incoming.path);

    std::uint64_t sum = 0;
    for (const auto& m : existing.messages) sum += m.text.size();
    {
        // The set lives in a block of its own: the sort below moves the messages, after which its
        // positions would be wrong.
        MessageSet set(existing.messages);
        for (auto& m : incoming.messages) {
            if (set.contains(m) || existing.messages.size() >= MAX_MESSAGES ||
                sum + m.text.size() > MAX_SNAPSHOT_MESSAGE_BYTES) {
                continue;
            }
            sum += m.text.size();
            existing.messages.push_back(std::move(m));
            set.added();
        }
    }
    // Stable, so messages with the same stamp keep their order within a file.
    std::stable_sort(existing.messages.begin(), existing.messages.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    std::set<EventKey> events;
    // Keyed with the stream: the same event from two files is kept twice here, because each stream
    // needs its own base in rebuild_token_days, which then counts it once.
    for (const auto& e : existing.token_events) events.insert(event_key(e, true));
    for (auto& e : incoming.token_events) {
        if (events.insert(event_key(e, true)).second) existing.token_events.push_back(std::move(e));
    }
    // The sort has to come before the days are rebuilt, as increments are taken between neighbours
    // of a stream.
    std::stable_sort(existing.token_events.begin(), existing.token_events.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    if (newer) {
        existing.cwd = std::move(incoming.cwd);
        existing.agent_kind = incoming.agent_kind;
        existing.surface = incoming.surface;
        existing.parent_thread_id = std::move(incoming.parent_thread_id);
        existing.path = std::move(incoming.path);
    }
    existing.display = fallback;
    // With a complete list the last user message by time is known, whichever file it came from.
    // Otherwise it may be among the missing ones, and the display of the newer part is used.
    if (existing.messages_complete) {
        for (auto it = existing.messages.rbegin(); it != existing.messages.rend(); ++it) {
            if (it->role == "user") {
                existing.display = truncate(support::text::trim_whitespace(it->text), DISPLAY_CHARS);
                break;
            }
        }
    }
    rebuild_token_days(existing);
}

std::vector<CodexRolloutSnapshot> merge_all(const ArchiveCache& cache) {
    std::vector<CodexRolloutSnapshot> threads;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& [key, entry] : cache.files) {
        // The size before the push is the position the new thread will get. Positions are kept
        // because the vector may move its elements while it grows.
        auto [it, fresh] = index.emplace(entry.snapshot.thread_id, threads.size());
        if (fresh) {
            threads.push_back(full_snapshot(entry));
        } else {
            merge_snapshot(threads[it->second], full_snapshot(entry));
        }
    }
    return threads;
}

std::vector<CodexRolloutSnapshot> merge_listing(const ArchiveCache& cache) {
    // A thread held in one file is its snapshot without the lists, copied without them; only a
    // thread over several files is merged whole (its display may come from the merged messages).
    std::unordered_map<std::string_view, std::size_t> parts;
    // The views point into the cache's own thread ids, which do not change during this function.
    for (const auto& [key, entry] : cache.files) ++parts[entry.snapshot.thread_id];
    std::vector<CodexRolloutSnapshot> threads;
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<std::size_t> merged;
    for (const auto& [key, entry] : cache.files) {
        const auto& snapshot = entry.snapshot;
        auto [it, fresh] = index.emplace(snapshot.thread_id, threads.size());
        if (fresh) {
            if (parts[snapshot.thread_id] == 1) {
                threads.push_back(listing_snapshot(snapshot));
            } else {
                threads.push_back(full_snapshot(entry));
                // Remembered, so that the lists needed for merging can be dropped once the thread
                // is finished.
                merged.push_back(it->second);
            }
        } else {
            merge_snapshot(threads[it->second], full_snapshot(entry));
        }
    }
    // After the loop, since further parts of a thread may turn up until its end.
    for (const std::size_t i : merged) threads[i] = listing_snapshot(threads[i]);
    return threads;
}

// Copies member by member, so that long lists are not copied just to be thrown away. A member
// added to the snapshot has to be added here too, or listings will lack it.
CodexRolloutSnapshot listing_snapshot(const CodexRolloutSnapshot& snapshot) {
    CodexRolloutSnapshot out;
    out.thread_id = snapshot.thread_id;
    out.cwd = snapshot.cwd;
    out.surface = snapshot.surface;
    out.agent_kind = snapshot.agent_kind;
    out.parent_thread_id = snapshot.parent_thread_id;
    out.display = snapshot.display;
    out.created_at_ms = snapshot.created_at_ms;
    out.updated_at_ms = snapshot.updated_at_ms;
    out.token_days = snapshot.token_days;
    out.path = snapshot.path;
    out.paths = snapshot.paths;
    // Speaks of the cached entry, not of the message list in this copy, which is empty.
    out.messages_complete = snapshot.messages_complete;
    return out;
}

// ---- process state ------------------------------------------------------------------------

namespace {

struct ProcessArchive {
    ArchiveCache cache;
    // The merge of `cache`, kept so that a load without changes does not merge again.
    std::vector<CodexRolloutSnapshot> listing;
};

struct ArchiveState {
    std::mutex mutex;
    // One archive for each pair of rollout root and cache file, kept until the process ends.
    std::map<std::pair<fs::path, fs::path>, ProcessArchive> archives;
};

ArchiveState& archive_state() {
    // Built on first use; the language makes that initialization happen once even with several
    // threads.
    static ArchiveState state;
    return state;
}

// Decodes the stored lists a merge reads (every entry's, or those of threads held in several
// files); an entry whose lists no longer read (its cache file changed in place under this
// process) is dropped, to be read again from its rollout. True when one was dropped.
bool decode_for_merge(ArchiveCache& cache, bool every) {
    std::unordered_map<std::string_view, std::size_t> parts;
    if (!every) {
        for (const auto& [key, entry] : cache.files) ++parts[entry.snapshot.thread_id];
    }
    std::vector<std::string> dropped;
    for (auto& [key, entry] : cache.files) {
        // A thread held in one file is listed from its snapshot alone, so its lists can stay in
        // the cache file.
        if (!every && parts[entry.snapshot.thread_id] < 2) continue;
        if (!decode_stored(entry)) dropped.push_back(key);
    }
    // Erased after the loop: removing entries within it would break the iteration and the views in
    // `parts`.
    for (const auto& key : dropped) cache.files.erase(key);
    return !dropped.empty();
}

// Codex's folder: $CODEX_HOME when set and not empty, as the agent itself decides.
fs::path codex_dir(const fs::path& home) {
    if (auto dir = support::environment::value("CODEX_HOME")) return fs::path(*dir);
    return home / ".codex";
}

}  // namespace

// Runs the whole path: load once, refresh, trim, decode what the merge needs, merge, save. The
// order matters, since the listing and the file must both reflect the trimmed and refreshed
// entries.
std::vector<CodexRolloutSnapshot> load_snapshots_with(const fs::path& rollout_root, const fs::path& cache_path,
                                                      bool listing_only) {
    auto& state = archive_state();
    // Held to the end, file reads included, so two loads in one process do not work on the same
    // cache at once.
    std::lock_guard lock(state.mutex);
    auto key = std::pair{rollout_root, cache_path};
    auto found = state.archives.find(key);
    // The cache file is read on the first load for this pair; from then on the process works from
    // memory and writes the file without reading it again.
    if (found == state.archives.end()) {
        ProcessArchive archive{read_cache_file(cache_path), {}};
        trim_message_cache(archive.cache);
        found = state.archives.emplace(std::move(key), std::move(archive)).first;
    }
    auto& archive = found->second;
    bool changed = refresh_cache(archive.cache, rollout_root);
    // The call stands before `||` so that it is made even when `changed` is already true.
    changed = trim_message_cache(archive.cache) || changed;
    // Entries dropped here have no replacement yet, so a second refresh reads their rollouts.
    // Those come back decoded, and no second decoding is needed.
    if (decode_for_merge(archive.cache, !listing_only)) {
        refresh_cache(archive.cache, rollout_root);
        trim_message_cache(archive.cache);
        changed = true;
    }
    // An empty listing is merged again too, which covers the first load of an unchanged cache.
    if (changed || archive.listing.empty()) archive.listing = merge_listing(archive.cache);
    if (changed) write_cache_file(cache_path, archive.cache);
    if (listing_only) return archive.listing;
    return merge_all(archive.cache);
}

std::vector<CodexRolloutSnapshot> load_default_listing(const fs::path& home) {
    const auto dir = codex_dir(home);
    // Both paths have the same parent; cached_thread_paths depends on that when it derives the
    // cache path from the root.
    return load_snapshots_with(dir / "sessions", dir / CACHE_FILE_NAME, true);
}

std::vector<CodexRolloutSnapshot> load_default_snapshots(const fs::path& home) {
    const auto dir = codex_dir(home);
    return load_snapshots_with(dir / "sessions", dir / CACHE_FILE_NAME, false);
}

// Answers from the listing already in memory and reads no file. None means that nothing was loaded
// for this root in this process or that the thread is not in the listing, and the caller has to
// look elsewhere.
std::optional<std::vector<fs::path>> cached_thread_paths(const fs::path& rollout_root, std::string_view thread_id) {
    // An empty path or a bare root has no parent folder in which a cache could lie.
    if (rollout_root.relative_path().empty()) return std::nullopt;
    // Has to give the same path as the default loads, or the lookup by pair below finds nothing.
    const auto cache_path = rollout_root.parent_path() / CACHE_FILE_NAME;
    auto& state = archive_state();
    std::lock_guard lock(state.mutex);
    auto found = state.archives.find(std::pair{rollout_root, cache_path});
    if (found == state.archives.end()) return std::nullopt;
    for (const auto& s : found->second.listing) {
        if (s.thread_id != thread_id) continue;
        std::vector<fs::path> out(s.paths.begin(), s.paths.end());
        const fs::path last(s.path);
        // The main path comes last and only when the list does not hold it yet.
        if (std::find(out.begin(), out.end(), last) == out.end()) out.push_back(last);
        return out;
    }
    return std::nullopt;
}

std::vector<std::string> codex_session_ids(const fs::path& home, std::string_view prefix) {
    std::vector<std::string> ids;
    for (const auto& s : load_default_listing(home)) {
        // An empty prefix matches each id.
        if (s.thread_id.starts_with(prefix)) ids.push_back(s.thread_id);
    }
    return ids;
}

// ---- search -------------------------------------------------------------------------------

namespace {

bool text_matches(std::string_view text_in, std::string_view phrase, bool case_sensitive, bool whole_word) {
    if (case_sensitive) return history::phrase_match(text_in, phrase, whole_word);
    // Only the text is lowered here. The phrase is used as given, so for a search that ignores
    // case it has to arrive in lower case.
    return history::phrase_match(history::lower_case(text_in), phrase, whole_word);
}

std::optional<std::string> search_stored(const CodexRolloutSnapshot& snapshot, std::string_view phrase,
                                         bool case_sensitive, bool whole_word) {
    for (const auto& m : snapshot.messages) {
        // Gives back the message as stored, which may be a cut one.
        if (text_matches(m.text, phrase, case_sensitive, whole_word)) return m.text;
    }
    return std::nullopt;
}

}  // namespace

// A complete snapshot is searched in memory. Otherwise the rollout files are read from their
// start, since messages may have been cut, left out for size or trimmed from the cache.
std::optional<std::string> search_rollout(const CodexRolloutSnapshot& snapshot, std::string_view phrase,
                                          bool case_sensitive, bool whole_word) {
    if (snapshot.messages_complete) return search_stored(snapshot, phrase, case_sensitive, whole_word);
    std::vector<fs::path> files;
    auto add = [&](const std::string& p) {
        // The main path is usually also in the list of paths; a file must not be read twice.
        const fs::path path(p);
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    };
    for (const auto& p : snapshot.paths) add(p);
    add(snapshot.path);
    bool failed_open = false;
    support::json::Parser parser;
    for (const auto& path : files) {
        auto file = open_rollout(path);
        if (!file.is_open()) {
            // Noted but not final: the other files are still searched, and a match there is
            // returned.
            failed_open = true;
            continue;
        }
        // Starts at offset 0 without the size bound of read_attempt, so lines appended in the
        // meantime are searched as well.
        support::lines::LineReader lines(file.fd(), 0);
        lines.long_lines(support::lines::LineReader::Long::Shorten);
        std::string_view line;
        while (lines.next(line) == support::lines::LineReader::Step::Line) {
            // A file that is not UTF-8 is not read further.
            if (!support::text::is_valid_utf8(line)) break;
            auto parsed = parser.parse_padded(line);
            if (!parsed) continue;
            auto m = message_text(*parsed);
            // The first match in file order ends the search. The text is the whole message of the
            // record, not the shortened one of the cache.
            if (m && text_matches(m->second, phrase, case_sensitive, whole_word)) return std::move(m->second);
        }
    }
    // When a file could not be opened, the messages kept from it may still hold the phrase. When
    // all opened, the files had the last word and the stored messages add nothing.
    if (failed_open) return search_stored(snapshot, phrase, case_sensitive, whole_word);
    return std::nullopt;
}

}  // namespace orvane::codex::archive
