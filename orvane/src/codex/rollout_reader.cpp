/*
 * Reads rollout lines, decides cheaply which records matter, and fingerprints file prefixes so
 * that a later read can go on where an earlier one stopped. RolloutLineReader works in two steps:
 * next_head yields the start of a line, then finish_line consumes the rest and keeps as much as
 * the caller asks for. scan_monitor_header can judge a record from such a start alone, because it
 * stops once the type is known, while decode_conversation_header takes a record simdjson has
 * already parsed whole. The prefix hashes are FNV-1a states, which can be continued from any
 * offset as long as offset and hash belong together.
 */
#include "codex/rollout_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "support/text.hpp"

namespace orvane::codex {

namespace cache = support::cache;

// ---- headers ---------------------------------------------------------------------------------

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs four digits from `at` on and gives none if the text ends first or a character is not hex.
// For "00e9" the value grows 0, 0, 14, then 14 * 16 + 9 = 233.
std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int d = hex_value(s[at + i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// Picks the shortest UTF-8 form by range. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and
// 0x80 | 0x29 = 0xA9. Surrogates are not checked here, so the caller must have combined or refused
// them.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The bytes between a JSON string's quotes, decoded; none for anything a JSON reader refuses
// (control characters, bad escapes, lone surrogates, invalid UTF-8).
std::optional<std::string> decode_json_string(std::string_view raw) {
    // Checking the whole text once up front lets the loop copy bytes of multi-byte characters one
    // by one.
    if (!support::text::is_valid_utf8(raw)) return std::nullopt;
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= raw.size()) return std::nullopt;
        switch (raw[i]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = hex4(raw, i + 1);
                if (!cp) return std::nullopt;
                // Leaves i on the last hex digit, since the loop's own ++i moves past it.
                i += 4;
                if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
                if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                    if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u') return std::nullopt;
                    auto low = hex4(raw, i + 3);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    i += 6;
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, *cp);
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace

void JsonHeaderScanner::skip_whitespace() {
    while (pos_ < data_.size() && is_json_space(data_[pos_])) ++pos_;
}

// Finds the closing quote first and decodes afterwards. On success, and also when only the
// decoding fails, the position is just past the closing quote; an unterminated string moves it to
// the end of the data. If there is no opening quote the position does not move.
std::optional<std::string> JsonHeaderScanner::read_string() {
    if (at_end() || data_[pos_] != '"') return std::nullopt;
    const std::size_t start = pos_ + 1;
    std::size_t i = start;
    while (i < data_.size()) {
        const char c = data_[i];
        if (c == '\\') {
            // Steps over the escaped character too, so an escaped quote does not end the string. A
            // backslash as the last byte takes i past the end, which the check after the loop
            // catches.
            i += 2;
            continue;
        }
        if (c == '"') break;
        ++i;
    }
    if (i >= data_.size()) {
        pos_ = data_.size();
        return std::nullopt;
    }
    pos_ = i + 1;
    return decode_json_string(data_.substr(start, i - start));
}

// Moves past one value of any kind, calling itself for nested arrays and objects. False means the
// data ended inside a string, array or object, or broke its syntax. Strings are decoded even
// though the result is dropped, so a bad escape in a skipped value fails as well.
bool JsonHeaderScanner::skip_value() {
    skip_whitespace();
    if (at_end()) return false;
    const char c = data_[pos_];
    if (c == '"') return read_string().has_value();
    if (c == '[') {
        ++pos_;
        skip_whitespace();
        if (!at_end() && data_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            if (!skip_value()) return false;
            skip_whitespace();
            if (at_end()) return false;
            const char next = data_[pos_++];
            if (next == ']') return true;
            if (next != ',') return false;
        }
    }
    if (c == '{') {
        ++pos_;
        skip_whitespace();
        if (!at_end() && data_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_whitespace();
            if (!read_string()) return false;
            skip_whitespace();
            if (at_end() || data_[pos_] != ':') return false;
            ++pos_;
            if (!skip_value()) return false;
            skip_whitespace();
            if (at_end()) return false;
            const char next = data_[pos_++];
            if (next == '}') return true;
            if (next != ',') return false;
        }
    }
    // Numbers, true, false and null are not validated: everything up to a space, comma or closing
    // bracket counts as the value. One that runs to the end of the data also returns true, and the
    // caller then notices the missing separator.
    while (pos_ < data_.size()) {
        const char s = data_[pos_];
        if (is_json_space(s) || s == ',' || s == ']' || s == '}') break;
        ++pos_;
    }
    return true;
}

std::optional<std::string> JsonHeaderScanner::payload_type() {
    skip_whitespace();
    if (at_end()) return std::nullopt;
    if (data_[pos_] != '{') {
        // The result can be ignored because a payload that is no object has no type either way.
        skip_value();
        return std::nullopt;
    }
    ++pos_;
    skip_whitespace();
    if (!at_end() && data_[pos_] == '}') return std::nullopt;
    for (;;) {
        skip_whitespace();
        auto key = read_string();
        if (!key) return std::nullopt;
        skip_whitespace();
        if (at_end() || data_[pos_] != ':') return std::nullopt;
        ++pos_;
        skip_whitespace();
        // Returns at the first "type" key and leaves the rest of the payload unread, so the record
        // may be cut off anywhere after that string. A type that is not a string gives none.
        if (*key == "type") return read_string();
        if (!skip_value()) return std::nullopt;
        skip_whitespace();
        if (at_end() || data_[pos_] != ',') return std::nullopt;
        ++pos_;
    }
}

// Works on a record that may be cut short, reading keys in order and returning as soon as the
// answer is settled. With {"timestamp":"T","type":"event_msg","payload":{... it returns after
// "event_msg" and never looks at the payload. Since it stops there, a timestamp written after the
// type is not picked up. None means the data broke off or was malformed before that point; a null
// timestamp or type counts as malformed here.
std::optional<RolloutEventHeader> scan_monitor_header(std::string_view bytes) {
    JsonHeaderScanner scanner(bytes);
    scanner.skip_whitespace();
    if (scanner.at_end() || scanner.peek() != '{') return std::nullopt;
    scanner.advance();
    RolloutEventHeader header;
    scanner.skip_whitespace();
    if (!scanner.at_end() && scanner.peek() == '}') return header;
    for (;;) {
        scanner.skip_whitespace();
        auto key = scanner.read_string();
        if (!key) return std::nullopt;
        scanner.skip_whitespace();
        if (scanner.at_end() || scanner.peek() != ':') return std::nullopt;
        scanner.advance();
        scanner.skip_whitespace();
        if (*key == "timestamp") {
            auto value = scanner.read_string();
            if (!value) return std::nullopt;
            header.timestamp = std::move(value);
        } else if (*key == "type") {
            auto value = scanner.read_string();
            if (!value) return std::nullopt;
            if (*value != "response_item") {
                header.record_type = std::move(value);
                return header;
            }
            // Only response_item needs its payload type too, so the scan goes on to the payload.
            header.record_type = std::move(value);
        } else if (*key == "payload" && header.record_type == "response_item") {
            header.payload_type = scanner.payload_type();
            return header;
        } else if (!scanner.skip_value()) {
            return std::nullopt;
        }
        scanner.skip_whitespace();
        if (scanner.at_end()) return std::nullopt;
        const char next = scanner.peek();
        scanner.advance();
        if (next == '}') return header;
        if (next != ',') return std::nullopt;
    }
}

// A response_item whose payload type was not found compares unequal to "message" and is left out.
bool monitor_record_is_relevant(const RolloutEventHeader& header) {
    if (!header.record_type) return false;
    const std::string& type = *header.record_type;
    if (type == "event_msg" || type == "session_meta" || type == "turn_context") return true;
    return type == "response_item" && header.payload_type == "message";
}

// The header holds views into the parsed document, so it must be used before the parser is reused
// or destroyed. A repeated timestamp, type or payload key, or a repeated type inside the payload,
// refuses the record instead of letting one of them win. Other keys are ignored.
std::optional<ConversationHeader> decode_conversation_header(simdjson::dom::element record) {
    simdjson::dom::object object;
    if (record.get_object().get(object)) return std::nullopt;
    ConversationHeader header;
    // Optional strings: absent or null give nothing, any other kind makes the line unreadable.
    auto read_text = [](simdjson::dom::element value, std::optional<std::string_view>& out) {
        if (value.is_null()) return true;
        std::string_view text;
        if (value.get_string().get(text)) return false;
        out = text;
        return true;
    };
    bool seen_timestamp = false, seen_type = false, seen_payload = false;
    for (auto member : object) {
        if (member.key == "timestamp") {
            if (seen_timestamp) return std::nullopt;
            seen_timestamp = true;
            if (!read_text(member.value, header.timestamp)) return std::nullopt;
        } else if (member.key == "type") {
            if (seen_type) return std::nullopt;
            seen_type = true;
            if (!read_text(member.value, header.record_type)) return std::nullopt;
        } else if (member.key == "payload") {
            if (seen_payload) return std::nullopt;
            seen_payload = true;
            // A null payload still counts as seen, so a second payload key after it is refused.
            if (member.value.is_null()) continue;
            simdjson::dom::object payload;
            if (member.value.get_object().get(payload)) return std::nullopt;
            bool seen_payload_type = false;
            for (auto inner : payload) {
                if (inner.key != "type") continue;
                if (seen_payload_type) return std::nullopt;
                seen_payload_type = true;
                if (!read_text(inner.value, header.payload_type)) return std::nullopt;
            }
        }
    }
    return header;
}

// ---- file fingerprints -----------------------------------------------------------------------

namespace {

// FNV-1a over [start, end) of the file in reads of at most 4096 bytes; a short read ends early.
cache::Result<std::uint64_t> hash_range(int fd, std::uint64_t start, std::uint64_t end) {
    std::uint64_t state = FNV_OFFSET_BASIS;
    char chunk[4096];
    std::uint64_t at = start;
    while (at < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, end - at));
        ssize_t got;
        do {
            // pread takes its own position and leaves the descriptor's offset alone, so hashing
            // does not disturb other reads of the same file. A call interrupted by a signal is
            // repeated.
            got = ::pread(fd, chunk, want, static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return tl::make_unexpected(cache::Error::from_errno(errno));
        if (got == 0) break;
        state = fnv1a(state, std::string_view(chunk, static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
    return state;
}

}  // namespace

// Hashes at most the first and last 4096 bytes of the prefix, so the cost stays the same however
// long the file is. For a prefix of 10000 bytes these are [0, 4096) and [5904, 10000); up to 4096
// bytes both cover the same range and the two hashes are equal. A change strictly between the two
// ranges does not show.
cache::Result<std::pair<std::uint64_t, std::uint64_t>> file_signature(const std::filesystem::path& path,
                                                                       std::uint64_t limit) {
    auto file = cache::open_regular(path);
    if (!file) return tl::make_unexpected(std::move(file.error()));
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return tl::make_unexpected(cache::Error::from_errno(errno));
    // A file shorter than the limit is hashed up to its real size and is not an error, unlike in
    // hash_prefix.
    const std::uint64_t n = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size));
    auto head = hash_range(file->fd(), 0, std::min<std::uint64_t>(n, 4096));
    if (!head) return tl::make_unexpected(std::move(head.error()));
    auto tail = hash_range(file->fd(), n > 4096 ? n - 4096 : 0, n);
    if (!tail) return tl::make_unexpected(std::move(tail.error()));
    return std::pair{*head, *tail};
}

// Hashes every byte of [0, n), so its result can be compared with a running hash of the same
// prefix. The chunk size does not affect the value, because the state carries over from one read
// to the next.
cache::Result<std::uint64_t> hash_prefix(const cache::File& file, std::uint64_t n) {
    std::uint64_t state = FNV_OFFSET_BASIS;
    // Large reads into memory left uninitialised: the hash, not the system calls, should bound it.
    constexpr std::size_t CHUNK = 1024 * 1024;
    auto chunk = std::make_unique_for_overwrite<char[]>(CHUNK);
    std::uint64_t at = 0;
    while (at < n) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, n - at));
        ssize_t got;
        do {
            got = ::pread(file.fd(), chunk.get(), want, static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return tl::make_unexpected(cache::Error::from_errno(errno));
        // A hash over fewer bytes than asked for would describe another prefix, so a file that has
        // shrunk is an error.
        if (got == 0) return tl::make_unexpected(cache::Error::unexpected_eof("file shorter than its prefix"));
        state = fnv1a(state, std::string_view(chunk.get(), static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
    return state;
}

// ---- lines -----------------------------------------------------------------------------------

RolloutLineReader::RolloutLineReader(const cache::File& file, std::uint64_t offset, std::uint64_t hash,
                                     support::lines::ReadBuffer* window)
    : lines_(file.fd(), offset, support::lines::WHOLE, WINDOW_BYTES, UINT64_MAX, window), hash_(hash), running_(hash) {
    // `hash` must be the FNV-1a state over [0, offset), because running_ continues from it. The
    // callback captures this, so the reader must stay at the same address while lines_ can call
    // it.
    lines_.observe([this](std::uint64_t, std::string_view bytes) { running_ = fnv1a(running_, bytes); },
                   support::lines::LineReader::Shown::Every);
}

namespace {

cache::Error read_error(const support::lines::LineReader& lines) {
    return cache::Error::from_errno(lines.error().value());
}

}  // namespace

// False means there are no more lines. On true, head_ holds the start of the line and finish_line
// must follow to consume it.
cache::Result<bool> RolloutLineReader::next_head() {
    switch (lines_.next_head(head_)) {
        case support::lines::LineReader::Step::Line: return true;
        case support::lines::LineReader::Step::End: return false;
        case support::lines::LineReader::Step::Error: break;
    }
    return tl::make_unexpected(read_error(lines_));
}

// Consumes the line next_head began. False means the line has no end yet: `line` then has only its
// start set, and nothing from it should be counted as read.
cache::Result<bool> RolloutLineReader::finish_line(Capture capture, std::size_t limit, RolloutLine& line) {
    line = RolloutLine{};
    line.start = lines_.consumed();
    // Taken now because head_ is cleared below, before the length is compared.
    const std::size_t head_length = head_.size();
    using Long = support::lines::LineReader::Long;
    std::size_t hold = support::lines::DROP;
    Long long_line = Long::Skip;
    if (capture == Capture::Whole) {
        // A message of any length costs bounded memory.
        hold = support::lines::MAX_LINE_BYTES;
        long_line = Long::Shorten;
    }
    if (capture == Capture::Upto) hold = limit;
    std::string_view bytes;
    if (lines_.finish_line(hold, bytes, long_line) == support::lines::LineReader::Step::Error) {
        return tl::make_unexpected(read_error(lines_));
    }
    head_ = {};
    // The line is still being written: the offset and hash stay at its start.
    if (!lines_.terminated()) return false;
    // hash_ moves only once the line is known to be complete, so it describes a prefix that stops
    // at a line end. Together with the consumed offset it can start another reader later.
    hash_ = running_;
    line.length = lines_.consumed() - line.start;
    if (capture == Capture::Head) {
        // In Head mode no text is returned; overflowed tells the caller that the line was longer
        // than the head it has seen. In the other modes it means the line was not held, so `whole`
        // stays empty.
        line.overflowed = line.length > head_length;
    } else if (lines_.held()) {
        line.whole = bytes;
    } else {
        line.overflowed = true;
    }
    return true;
}

}  // namespace orvane::codex
