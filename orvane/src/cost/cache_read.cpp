// Reading the cost cache a piece at a time. A cache of years holds tens of megabytes; read whole
// and parsed into one tree it cost several times its size in memory before a single record was
// used. Here the file is read in pieces, its outer structure followed by a small scanner, and the
// "file_mtimes" members and "sessions" elements handed to the strict parser a batch at a time:
// what stays is the compact records and the modification times, never the text.

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cost/cache.hpp"
#include "cost/word.hpp"
#include "support/json.hpp"
#include "support/stored_file.hpp"

namespace orvane::cost {
namespace {

namespace json = support::json;

// The file is not what a cache holds.
struct Damaged {
    std::string problem;
};
// The file could not be read to its end, or the parser had no room for it.
struct NotRead {
    std::string problem;
};

constexpr std::size_t PIECE = 256 << 10;
// Members or elements gathered before they are parsed together.
constexpr std::size_t BATCH = 256 << 10;
// The same for an answer, which builds few of the records it reads: the parser's room for a
// batch (several times its size) is touched page by page, and a smaller batch touches less.
constexpr std::size_t ANSWER_BATCH = 32 << 10;

constexpr std::array<bool, 256> byte_set(std::string_view bytes) {
    std::array<bool, 256> set{};
    for (const char c : bytes) set[static_cast<unsigned char>(c)] = true;
    return set;
}
constexpr auto STRING_STOP = byte_set("\"\\");
constexpr auto NESTED_STOP = byte_set("\"{}[]");
constexpr auto SCALAR_STOP = byte_set(",}] \t\n\r");

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The file's bytes by their offset, read as they are asked for. Only what lies from the kept
// offset on stays in memory.
class Source {
public:
    Source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    // The byte at `pos`, or -1 past the end.
    int at(std::uint64_t pos) {
        if (pos >= base_ + len_ && !more(pos)) return -1;
        return static_cast<unsigned char>(buf_[static_cast<std::size_t>(pos - base_)]);
    }

    // The first offset at or after `pos` whose byte is in `stop`, or the end of the file.
    std::uint64_t find(std::uint64_t pos, const std::array<bool, 256>& stop) {
        for (;;) {
            if (pos >= base_ + len_ && !more(pos)) return pos;
            const char* data = buf_.get();
            std::size_t i = pos - base_;
            while (i < len_ && !stop[static_cast<unsigned char>(data[i])]) ++i;
            pos = base_ + i;
            if (i < len_) return pos;
        }
    }

    // The first offset at or after `pos` of a '"' or a backslash, or the end of the file. Most
    // strings hold no backslash: the quote is found with memchr, and the bytes before it checked
    // for one the same way.
    std::uint64_t find_quote(std::uint64_t pos) {
        if (pos >= base_ && pos < base_ + len_) {
            const char* from = buf_.get() + (pos - base_);
            const std::size_t rest = len_ - (pos - base_);
            if (const auto* quote = static_cast<const char*>(std::memchr(from, '"', rest))) {
                const std::size_t n = static_cast<std::size_t>(quote - from);
                if (const auto* backslash = static_cast<const char*>(std::memchr(from, '\\', n))) {
                    return pos + static_cast<std::uint64_t>(backslash - from);
                }
                return pos + n;
            }
        }
        return find(pos, STRING_STOP);
    }

    // The bytes from `pos` on that are read, at least `want` of them unless the file ends
    // first. Valid until the next read.
    std::string_view window(std::uint64_t pos, std::size_t want) {
        if (pos + want > base_ + len_) more(pos + want - 1);
        if (pos >= base_ + len_) return {};
        return std::string_view(buf_.get() + (pos - base_), len_ - (pos - base_));
    }

    // Bytes [from, to), all read and kept.
    std::string_view view(std::uint64_t from, std::uint64_t to) const {
        return std::string_view(buf_.get() + (from - base_), to - from);
    }

    // Bytes before `pos` are no longer needed.
    void keep_from(std::uint64_t pos) { keep_ = pos; }

private:
    bool more(std::uint64_t pos) {
        while (pos >= base_ + len_) {
            if (eof_) return false;
            // Drop what is no longer needed before reading on.
            if (keep_ > base_) {
                const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(keep_ - base_, len_));
                std::memmove(buf_.get(), buf_.get() + drop, len_ - drop);
                base_ += drop;
                len_ -= drop;
            }
            // A piece, or what is left of the file and a byte more (to see it grew). The buffer
            // is made once for a piece and the batch kept before it, or for the whole file.
            const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size_ - (base_ + len_) + 1));
            const auto usual = static_cast<std::size_t>(std::min<std::uint64_t>(size_ + 1, PIECE + BATCH));
            room_for(std::max(len_ + room, usual) + simdjson::SIMDJSON_PADDING);
            ssize_t got;
            do {
                got = ::read(fd_, buf_.get() + len_, room);
            } while (got < 0 && errno == EINTR);
            if (got < 0) throw NotRead{std::string("cannot read: ") + std::strerror(errno)};
            if (got == 0) {
                eof_ = true;
                // A file rewritten in place while it is read is not what any one writer wrote.
                if (base_ + len_ != size_) throw NotRead{"changed while being read"};
                return false;
            }
            len_ += static_cast<std::size_t>(got);
            if (base_ + len_ > size_) throw NotRead{"grew while being read"};
        }
        return true;
    }

    // The buffer is never filled with zeros: a page of it is first touched when the file is read
    // into it, and a small file touches no more pages than it has.
    void room_for(std::size_t bytes) {
        if (bytes <= capacity_) return;
        const std::size_t capacity = std::max(bytes, capacity_ + capacity_ / 2);
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (len_ > 0) std::memcpy(bigger.get(), buf_.get(), len_);
        buf_ = std::move(bigger);
        capacity_ = capacity;
    }

    int fd_;
    std::uint64_t size_;
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;
    std::uint64_t base_ = 0;  // file offset of buf_[0]
    std::size_t len_ = 0;
    std::uint64_t keep_ = 0;
    bool eof_ = false;
};

// ---- records in the form the cache writes them --------------------------------------------
//
// An answer about some days reads most records only to leave them out. Those written the way this
// cache writes them (known keys once each, strings without escapes, plain numbers) are checked
// and skipped here in one pass over their bytes, under the same rules the strict reader applies;
// anything else (an escape, an unknown key, null, a number of unusual form) is left to the strict
// reader, which decides as it always did.

// How far a record is looked for in the bytes at hand before the strict reader is left with it.
constexpr std::size_t PLAIN_WINDOW = 64 << 10;

enum : std::uint8_t { SESSION_ID, PROJECT, PROJECT_NAME, MODEL, PROVIDER, SURFACE, AGENT_KIND, COST, COST_AVAILABLE,
                      INPUT, CACHED_INPUT, OUTPUT, REASONING_OUTPUT, TOTAL, TIMESTAMP, DATE, SESSION_NAME, NO_KEY };
constexpr std::array<std::string_view, NO_KEY> RECORD_KEYS{
    "sessionId", "project",  "projectName", "model", "provider", "surface", "agentKind", "cost", "costAvailable",
    "inputTokens", "cachedInputTokens", "outputTokens", "reasoningOutputTokens", "totalTokens", "timestamp", "date",
    "sessionName"};
constexpr std::uint32_t REQUIRED_KEYS = 1u << SESSION_ID | 1u << PROJECT | 1u << PROJECT_NAME | 1u << MODEL |
                                        1u << COST | 1u << TIMESTAMP | 1u << DATE;

// Each key as the cache writes it, with its closing quote, in three little-endian words and the
// masks of its bytes: the key the cache writes next is matched with three loads.
struct KeyWords {
    std::array<std::uint64_t, 3> word{}, mask{};
    std::size_t size = 0;  // with the quote
};
constexpr std::size_t KEY_WORDS_SIZE = 24;
constexpr std::array<KeyWords, NO_KEY> key_words() {
    std::array<KeyWords, NO_KEY> out{};
    for (std::size_t k = 0; k < NO_KEY; ++k) {
        const std::string_view key = RECORD_KEYS[k];
        out[k].size = key.size() + 1;
        for (std::size_t i = 0; i < out[k].size; ++i) {
            const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(i < key.size() ? key[i] : '"'));
            out[k].word[i / 8] |= byte << (8 * (i % 8));
            out[k].mask[i / 8] |= std::uint64_t{0xFF} << (8 * (i % 8));
        }
    }
    return out;
}
constexpr auto KEY_WORDS = key_words();
static_assert(RECORD_KEYS[REASONING_OUTPUT].size() + 1 <= KEY_WORDS_SIZE, "the longest key fits three words");

// The offset in the 16 bytes at `p` of the first that is a '"', a backslash or a control
// character, or 16; `high` is set when a byte before it is above ASCII.
#if defined(__SSE2__)
unsigned string_stop(const char* p, bool& high) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
    const unsigned stop = found == 0 ? 16 : static_cast<unsigned>(std::countr_zero(found));
    const auto above = static_cast<unsigned>(_mm_movemask_epi8(v));
    high |= (above & ((1u << stop) - 1)) != 0;
    return stop;
}
#endif

// The key's number; `guess` first, as the cache writes the keys in this order.
std::uint8_t record_key(std::string_view key, std::uint8_t guess) {
    if (guess < NO_KEY && RECORD_KEYS[guess] == key) return guess;
    for (std::uint8_t k = 0; k < NO_KEY; ++k) {
        if (RECORD_KEYS[k] == key) return k;
    }
    return NO_KEY;
}

// A record read in place: offsets into the text it was read from.
struct PlainRecord {
    std::size_t end = 0;  // just past its closing brace
    std::size_t session_at = 0, session_size = 0;
    std::size_t project_at = 0, project_size = 0;
    std::size_t name_at = 0, name_size = 0;
    std::size_t provider_at = 0, provider_size = 0;
    bool has_provider = false;
    std::size_t timestamp_at = 0, timestamp_size = 0;
    std::size_t date_at = 0, date_size = 0;
    double cost = 0.0;
    // The digits of "totalTokens" (at most 19, so within 64 bits), when it is there.
    std::size_t total_at = 0, total_size = 0;
};

class PlainScan {
public:
    explicit PlainScan(std::string_view text) : p_(text.data()), n_(text.size()) {}

    // The record that begins the text, when it is of the plain form and reads; nothing otherwise
    // (whether it reads is then for the strict reader to say).
    std::optional<PlainRecord> record() {
        PlainRecord out;
        if (!eat('{')) return std::nullopt;
        space();
        std::uint32_t seen = 0;
        std::uint8_t guess = SESSION_ID;
        for (;;) {
            std::uint8_t k = guess;
            if (!known_key(guess)) {
                std::size_t key_at = 0, key_size = 0;
                if (!string(key_at, key_size)) return std::nullopt;
                k = record_key(std::string_view(p_ + key_at, key_size), guess);
            }
            // "surface" and "agentKind" are written only when present.
            guess = static_cast<std::uint8_t>(k == PROVIDER ? std::uint8_t{COST} : k + 1);
            if (k == NO_KEY || (seen & (1u << k)) != 0) return std::nullopt;
            seen |= 1u << k;
            space();
            if (!eat(':')) return std::nullopt;
            space();
            std::size_t at = 0, size = 0;
            switch (k) {
                case COST:
                    if (!number(out.cost)) return std::nullopt;
                    break;
                case COST_AVAILABLE:
                    if (!literal("true") && !literal("false")) return std::nullopt;
                    break;
                case INPUT:
                case CACHED_INPUT:
                case OUTPUT:
                case REASONING_OUTPUT:
                    if (!unsigned_integer()) return std::nullopt;
                    break;
                case TOTAL:
                    if (!unsigned_integer()) return std::nullopt;
                    out.total_at = integer_at_;
                    out.total_size = i_ - integer_at_;
                    break;
                default:
                    if (!string(at, size)) return std::nullopt;
                    if (k == SESSION_ID) out.session_at = at, out.session_size = size;
                    if (k == PROVIDER) out.provider_at = at, out.provider_size = size, out.has_provider = true;
                    if (k == PROJECT) out.project_at = at, out.project_size = size;
                    if (k == PROJECT_NAME) out.name_at = at, out.name_size = size;
                    if (k == TIMESTAMP) out.timestamp_at = at, out.timestamp_size = size;
                    if (k == DATE) out.date_at = at, out.date_size = size;
            }
            space();
            if (eat(',')) {
                space();
                continue;
            }
            if (!eat('}')) return std::nullopt;
            break;
        }
        if ((seen & REQUIRED_KEYS) != REQUIRED_KEYS) return std::nullopt;
        if (high_ && !simdjson::validate_utf8(p_, i_)) return std::nullopt;
        out.end = i_;
        return out;
    }

    // A "file_mtimes" member that begins the text: its key (offsets) and seconds, when plain.
    std::optional<std::size_t> time_member(std::size_t& key_at, std::size_t& key_size) {
        if (!string(key_at, key_size)) return std::nullopt;
        space();
        if (!eat(':')) return std::nullopt;
        space();
        if (!unsigned_integer()) return std::nullopt;
        // "12.5" or "1e3" is a number of another form.
        if (i_ < n_ && p_[i_] != ',' && p_[i_] != '}' && !is_space(static_cast<unsigned char>(p_[i_]))) {
            return std::nullopt;
        }
        if (high_ && !simdjson::validate_utf8(p_ + key_at, key_size)) return std::nullopt;
        return i_;
    }

    // The value of the integer read last (by time_member).
    std::uint64_t last_integer() const {
        std::uint64_t value = 0;
        for (std::size_t i = integer_at_; i < n_ && static_cast<unsigned char>(p_[i] - '0') < 10; ++i) {
            value = value * 10 + static_cast<unsigned char>(p_[i] - '0');
        }
        return value;
    }

private:
    bool eat(char c) {
        if (i_ < n_ && p_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void space() {
        // Most often there is none: every other byte is above the space.
        if (i_ < n_ && static_cast<unsigned char>(p_[i_]) > ' ') return;
        while (i_ < n_ && is_space(static_cast<unsigned char>(p_[i_]))) ++i_;
    }
    bool literal(std::string_view word) {
        if (n_ - i_ < word.size() || std::string_view(p_ + i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    // The key `k`, quoted, when it begins here; it is then passed.
    bool known_key(std::uint8_t k) {
        if constexpr (std::endian::native != std::endian::little) return false;
        if (k >= NO_KEY || n_ - i_ < 1 + KEY_WORDS_SIZE || p_[i_] != '"') return false;
        const KeyWords& key = KEY_WORDS[k];
        const char* at = p_ + i_ + 1;
        if (((load_word(at) ^ key.word[0]) & key.mask[0]) | ((load_word(at + 8) ^ key.word[1]) & key.mask[1]) |
            ((load_word(at + 16) ^ key.word[2]) & key.mask[2])) {
            return false;
        }
        i_ += 1 + key.size;
        return true;
    }
    // A string without escapes or control characters.
    bool string(std::size_t& at, std::size_t& size) {
        if (!eat('"')) return false;
        at = i_;
#if defined(__SSE2__)
        // Sixteen bytes at a time up to the first that ends the string or cannot be in it.
        while (n_ - i_ >= 16) {
            const unsigned stop = string_stop(p_ + i_, high_);
            i_ += stop;
            if (stop < 16) break;
        }
#endif
        while (i_ < n_) {
            const auto c = static_cast<unsigned char>(p_[i_]);
            if (c == '"') {
                size = i_ - at;
                ++i_;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
            high_ |= c >= 0x80;
            ++i_;
        }
        return false;
    }
    std::size_t digits(std::size_t most) {
        const std::size_t from = i_;
        while (i_ < n_ && i_ - from <= most && static_cast<unsigned char>(p_[i_] - '0') < 10) ++i_;
        return i_ - from;
    }
    // At most 19 digits, no leading zero: always within 64 bits. Its value is read only when
    // asked for (last_integer): a record's token counts are only checked here.
    bool unsigned_integer() {
        const std::size_t from = i_;
        const std::size_t count = digits(19);
        if (count == 0 || count > 19 || (count > 1 && p_[from] == '0')) return false;
        integer_at_ = from;
        return true;
    }
    // A number of at most 15 whole digits, 20 decimals and a two-digit exponent: finite and
    // normal, read as the strict reader reads it (an integer converted, a decimal rounded once).
    bool number(double& out) {
        const std::size_t from = i_;
        eat('-');
        const std::size_t whole_at = i_;
        const std::size_t whole = digits(15);
        if (whole == 0 || whole > 15 || (whole > 1 && p_[whole_at] == '0')) return false;
        bool decimal = false;
        std::size_t fraction_at = 0, fraction = 0;
        if (eat('.')) {
            fraction_at = i_;
            fraction = digits(20);
            if (fraction == 0 || fraction > 20) return false;
            decimal = true;
        }
        bool exponent = false;
        if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
            ++i_;
            if (!eat('+')) eat('-');
            const std::size_t count = digits(2);
            if (count == 0 || count > 2) return false;
            decimal = exponent = true;
        }
        // A decimal of at most 15 digits in all, as costs are written, is its digits over a power
        // of ten, both exact in a double: one division rounds it as the full reader would.
        if (decimal && !exponent && whole + fraction <= 15) {
            static constexpr double POWERS[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                                1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
            std::uint64_t value = 0;
            for (std::size_t i = whole_at; i < whole_at + whole; ++i) value = value * 10 + (p_[i] - '0');
            for (std::size_t i = fraction_at; i < fraction_at + fraction; ++i) value = value * 10 + (p_[i] - '0');
            out = static_cast<double>(value) / POWERS[fraction];
            if (p_[from] == '-') out = -out;
            return true;
        }
        if (decimal) return std::from_chars(p_ + from, p_ + i_, out).ec == std::errc();
        std::int64_t value = 0;
        if (std::from_chars(p_ + from, p_ + i_, value).ec != std::errc()) return false;
        out = static_cast<double>(value);
        return true;
    }

    const char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::size_t integer_at_ = 0;
    // Whether a string held a byte above ASCII: only then is the text checked for UTF-8, as
    // every byte outside the strings was matched as ASCII.
    bool high_ = false;
};

// A cheap mark of a path: its size and its last sixteen bytes, where the names of transcripts
// differ (a session's id, then ".jsonl").
std::uint64_t path_mark(std::string_view path) {
    char tail[16] = {};
    const std::size_t take = std::min<std::size_t>(path.size(), sizeof tail);
    if (take > 0) std::memcpy(tail, path.data() + path.size() - take, take);
    const std::uint64_t mark = (load_word(tail) * 0x9E3779B97F4A7C15u) ^ (load_word(tail + 8) + path.size());
    return (mark * 0xC2B2AE3D27D4EB4Fu) >> 32;
}

class Reader {
public:
    Reader(Source& source, CostCache& cache, const CacheAnswerFilter* filter = nullptr)
        : src_(source), cache_(cache), filter_(filter) {
        if (filter_ == nullptr) return;
        // Eight bits for each listed path, at least a word.
        marks_.assign(std::bit_ceil(std::max<std::size_t>(filter_->paths->size() / 8 + 1, 1)), 0);
        for (const auto path : *filter_->paths) {
            const std::uint64_t bit = path_mark(path) & (marks_.size() * 64 - 1);
            marks_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
    }

    void read() {
        std::uint64_t pos = space(0);
        expect(pos, '{');
        pos = space(pos + 1);
        bool seen[3] = {false, false, false};
        std::optional<std::uint32_t> version;
        if (src_.at(pos) != '}') {
            for (;;) {
                const std::uint64_t key_end = string_end(pos);
                const std::string key = decode_key(pos, key_end);
                pos = space(key_end);
                expect(pos, ':');
                pos = space(pos + 1);
                const int slot = key == "version" ? 0 : key == "file_mtimes" ? 1 : key == "sessions" ? 2 : -1;
                if (slot >= 0 && std::exchange(seen[slot], true)) throw Damaged{"duplicate field `" + key + "`"};
                if (slot == 1 && src_.at(pos) == '{') {
                    pos = members(pos);
                } else if (slot == 2 && src_.at(pos) == '[') {
                    pos = elements(pos);
                } else {
                    const std::uint64_t end = value_end(pos);
                    // In brackets, as deep as it lies in the file.
                    auto value = *batch(pos, end, "[", "]").get_array().value_unsafe().begin();
                    if (slot >= 0) {
                        const json::Field field{key, value};
                        if (slot == 0) {
                            auto v = json::optional<std::uint32_t>(field);
                            if (!v) throw Damaged{std::move(v.error())};
                            version = *v;
                        } else {
                            // Neither an object nor an array: the reader's own complaint.
                            auto wrong = slot == 1 ? json::required<simdjson::dom::object>(field).error()
                                                   : "invalid type: " + json::describe(value) + ", expected a sequence";
                            throw Damaged{std::move(wrong)};
                        }
                    }
                    pos = end;
                }
                src_.keep_from(pos);
                pos = space(pos);
                const int c = src_.at(pos);
                if (c == '}') break;
                expect(pos, ',');
                pos = space(pos + 1);
            }
        }
        pos = space(pos + 1);
        if (src_.at(pos) != -1) throw Damaged{"trailing content"};
        if (!seen[1]) throw Damaged{"missing field `file_mtimes`"};
        if (!seen[2]) throw Damaged{"missing field `sessions`"};
        cache_.version = version.value_or(0);
    }

private:
    std::uint64_t space(std::uint64_t pos) {
        while (is_space(src_.at(pos))) ++pos;
        return pos;
    }

    void expect(std::uint64_t pos, char c) {
        if (src_.at(pos) != static_cast<unsigned char>(c)) {
            throw Damaged{std::string("expected '") + c + "' at byte " + std::to_string(pos)};
        }
    }

    // The offset just past the string that begins at `pos`.
    std::uint64_t string_end(std::uint64_t pos) {
        expect(pos, '"');
        ++pos;
        for (;;) {
            pos = src_.find_quote(pos);
            const int c = src_.at(pos);
            if (c == -1) throw Damaged{"unterminated string"};
            if (c == '"') return pos + 1;
            pos += 2;  // the escaped byte, whatever it is, cannot end the string
        }
    }

    // The offset just past the value that begins at `pos`. Only its extent is found here; the
    // parser judges it.
    std::uint64_t value_end(std::uint64_t pos) {
        const int c = src_.at(pos);
        if (c == '"') return string_end(pos);
        if (c == '{' || c == '[') {
            std::size_t depth = 0;
            for (;;) {
                pos = src_.find(pos, NESTED_STOP);
                const int d = src_.at(pos);
                if (d == -1) throw Damaged{"unterminated value"};
                if (d == '"') {
                    pos = string_end(pos);
                    continue;
                }
                if (d == '{' || d == '[') {
                    ++depth;
                } else if (--depth == 0) {
                    return pos + 1;
                }
                ++pos;
            }
        }
        const std::uint64_t end = src_.find(pos, SCALAR_STOP);
        if (end == pos) throw Damaged{"expected a value at byte " + std::to_string(pos)};
        return end;
    }

    simdjson::dom::element parse(std::string_view text) {
        auto root = parser_.parse(text);
        if (!root) {
            if (json::Parser::is_resource_failure(root.error())) throw NotRead{std::move(root.error())};
            throw Damaged{std::move(root.error())};
        }
        return *root;
    }

    std::string decode_key(std::uint64_t from, std::uint64_t to) {
        return std::string(parse(src_.view(from, to)).get_string().value_unsafe());
    }

    // Texts [from, to) of whole members or elements, between `open` and `close`, parsed as one
    // value. The brackets put them as deep as they lie in the file, so the parser's limit on
    // nesting holds as it holds for the whole text.
    simdjson::dom::element batch(std::uint64_t from, std::uint64_t to, std::string_view open, std::string_view close) {
        batch_.clear();
        batch_ += open;
        batch_ += src_.view(from, to);
        batch_ += close;
        return parse(batch_);
    }

    // The members of "file_mtimes", from its opening brace; the offset past its closing one.
    std::uint64_t members(std::uint64_t pos) {
        if (filter_ != nullptr) return listed_members(pos);
        pos = space(pos + 1);
        if (src_.at(pos) == '}') return pos + 1;
        std::uint64_t start = pos;
        src_.keep_from(start);
        std::size_t count = 0;
        for (;;) {
            pos = space(string_end(pos));
            expect(pos, ':');
            const std::uint64_t end = value_end(space(pos + 1));
            ++count;
            pos = space(end);
            const int c = src_.at(pos);
            if (c != ',' && c != '}') throw Damaged{"expected ',' or '}' in `file_mtimes`"};
            if (c == '}' || end - start >= BATCH) {
                const auto object = batch(start, end, "{", "}").get_object().value_unsafe();
                std::size_t seen = 0;
                for (const auto member : object) {
                    auto seconds = json::get<std::uint64_t>(member.value, member.key);
                    if (!seconds) throw Damaged{std::move(seconds.error())};
                    cache_.file_mtimes[member.key] = *seconds;
                    ++seen;
                }
                if (seen != count) throw Damaged{"malformed `file_mtimes`"};
                count = 0;
                if (c == '}') return pos + 1;
                start = space(pos + 1);
                src_.keep_from(start);
            }
            pos = space(pos + 1);
        }
    }

    // The same, keeping the times of the listed paths only. Each member is still read as
    // strictly: a plain one here, any other by the parser on its own, in the file's order (a path
    // given twice keeps its last time, as in a whole read).
    std::uint64_t listed_members(std::uint64_t pos) {
        pos = space(pos + 1);
        if (src_.at(pos) == '}') return pos + 1;
        for (;;) {
            src_.keep_from(pos);
            std::uint64_t end = 0;
            const std::string_view text = src_.window(pos, PLAIN_WINDOW);
            PlainScan scan(text);
            std::size_t key_at = 0, key_size = 0;
            if (const auto plain = scan.time_member(key_at, key_size)) {
                end = pos + *plain;
                const std::string_view key = text.substr(key_at, key_size);
                if (maybe_listed(key) && filter_->paths->contains(key)) cache_.file_mtimes[key] = scan.last_integer();
            } else {
                const std::uint64_t colon = space(string_end(pos));
                expect(colon, ':');
                end = value_end(space(colon + 1));
                const auto object = batch(pos, end, "{", "}").get_object().value_unsafe();
                std::size_t seen = 0;
                for (const auto member : object) {
                    auto seconds = json::get<std::uint64_t>(member.value, member.key);
                    if (!seconds) throw Damaged{std::move(seconds.error())};
                    if (filter_->paths->contains(member.key)) cache_.file_mtimes[member.key] = *seconds;
                    ++seen;
                }
                if (seen != 1) throw Damaged{"malformed `file_mtimes`"};
            }
            pos = space(end);
            const int c = src_.at(pos);
            if (c == '}') return pos + 1;
            if (c != ',') throw Damaged{"expected ',' or '}' in `file_mtimes`"};
            pos = space(pos + 1);
        }
    }

    // The elements of "sessions", from its opening bracket; the offset past its closing one.
    std::uint64_t elements(std::uint64_t pos) {
        if (filter_ != nullptr) return answer_elements(pos);
        pos = space(pos + 1);
        if (src_.at(pos) == ']') return pos + 1;
        std::uint64_t start = pos;
        src_.keep_from(start);
        std::size_t count = 0;
        for (;;) {
            const std::uint64_t end = value_end(pos);
            ++count;
            pos = space(end);
            const int c = src_.at(pos);
            if (c != ',' && c != ']') throw Damaged{"expected ',' or ']' in `sessions`"};
            if (c == ']' || end - start >= BATCH) {
                const auto outer = batch(start, end, "[[", "]]").get_array().value_unsafe();
                const auto array = (*outer.begin()).get_array().value_unsafe();
                std::size_t seen = 0;
                for (const auto element : array) {
                    auto added = cache_.sessions.push_back(element);
                    if (!added) throw Damaged{std::move(added.error())};
                    ++seen;
                }
                if (seen != count) throw Damaged{"malformed `sessions`"};
                count = 0;
                if (c == ']') return pos + 1;
                start = space(pos + 1);
                src_.keep_from(start);
            }
            pos = space(pos + 1);
        }
    }

    // The same as elements, for an answer: a plain record is checked where it lies and held as
    // the answer's filter says, a stand-in added at once after the rows of the records before it;
    // the records to build, and every record of another form, are copied for the parser, which
    // reads them a batch at a time. Nothing read is kept in the source once it is passed.
    std::uint64_t answer_elements(std::uint64_t pos) {
        pos = space(pos + 1);
        if (src_.at(pos) == ']') return pos + 1;
        start_batch();
        for (;;) {
            src_.keep_from(pos);
            std::uint64_t end = 0;
            const std::string_view text = src_.window(pos, PLAIN_WINDOW);
            const auto plain = PlainScan(text).record();
            const auto field = [&](std::size_t at, std::size_t size) { return text.substr(at, size); };
            RecordUse use = RecordUse::Build;
            if (plain) {
                use = filter_->use(RecordFields{
                    field(plain->session_at, plain->session_size), field(plain->project_at, plain->project_size),
                    plain->has_provider ? field(plain->provider_at, plain->provider_size) : default_provider(),
                    field(plain->date_at, plain->date_size)});
            }
            switch (use) {
                case RecordUse::StandIn:
                    cache_.sessions.push_stand_in(field(plain->project_at, plain->project_size),
                                                  field(plain->name_at, plain->name_size),
                                                  field(plain->timestamp_at, plain->timestamp_size), plain->cost,
                                                  cache_.sessions.size() + full_);
                    end = pos + plain->end;
                    break;
                case RecordUse::Tally: {
                    std::uint64_t tokens = 0;
                    for (std::size_t i = plain->total_at; i < plain->total_at + plain->total_size; ++i) {
                        tokens = tokens * 10 + static_cast<unsigned char>(text[i] - '0');
                    }
                    cache_.sessions.push_tally(field(plain->project_at, plain->project_size),
                                               field(plain->name_at, plain->name_size),
                                               field(plain->timestamp_at, plain->timestamp_size), plain->cost,
                                               cache_.sessions.size() + full_, field(plain->date_at, plain->date_size),
                                               tokens);
                    end = pos + plain->end;
                    break;
                }
                case RecordUse::Skip:
                    end = pos + plain->end;
                    break;
                case RecordUse::Build:
                    end = plain ? pos + plain->end : value_end(pos);
                    if (full_++ > 0) batch_ += ',';
                    batch_ += src_.view(pos, end);
                    break;
            }
            pos = space(end);
            const int c = src_.at(pos);
            if (c != ',' && c != ']') throw Damaged{"expected ',' or ']' in `sessions`"};
            if (c == ']' || batch_.size() >= ANSWER_BATCH) {
                add_batch();
                if (c == ']') return pos + 1;
                start_batch();
            }
            pos = space(pos + 1);
        }
    }

    void start_batch() {
        batch_.assign("[[");
        full_ = 0;
    }

    void add_batch() {
        if (full_ == 0) return;
        batch_ += "]]";
        const auto outer = parse(batch_).get_array().value_unsafe();
        const auto array = (*outer.begin()).get_array().value_unsafe();
        std::size_t seen = 0;
        for (const auto element : array) {
            auto added = cache_.sessions.push_back(element);
            if (!added) throw Damaged{std::move(added.error())};
            ++seen;
        }
        if (seen != full_) throw Damaged{"malformed `sessions`"};
    }

    // Whether the path's mark is among those of the listed paths: most paths a cache of years
    // holds are of removed transcripts, and are passed without hashing them whole.
    bool maybe_listed(std::string_view path) const {
        const std::uint64_t bit = path_mark(path) & (marks_.size() * 64 - 1);
        return (marks_[bit / 64] >> (bit % 64) & 1) != 0;
    }

    Source& src_;
    CostCache& cache_;
    const CacheAnswerFilter* filter_;
    std::vector<std::uint64_t> marks_;
    json::Parser parser_;
    std::string batch_;
    // The records of an answer's batch that go to the parser.
    std::size_t full_ = 0;
};

CostCacheFile read_cost_cache_as(const std::filesystem::path& path, const CacheAnswerFilter* filter) {
    using Found = CostCacheFile::Found;
    namespace stored = support::stored_file;
    CostCacheFile out;
    auto opened = stored::open(path);
    if (opened.found == stored::Contents::Found::Missing) return out;
    if (opened.found == stored::Contents::Found::Unreadable) {
        out.found = Found::Unreadable;
        out.problem = std::move(opened.problem);
        return out;
    }
    // An empty file holds nothing to keep (what an interrupted write of an older version left).
    if (opened.size == 0) return out;
    out.file = opened.file;
    Source source(opened.fd.fd(), opened.size);
    CostCache cache;
    // Room for the records' own texts (about a quarter of their JSON) without regrowing; pages
    // never written cost nothing.
    cache.sessions.reserve_text(static_cast<std::size_t>(opened.size / 3));
    // A record with its modification time takes a few hundred bytes of the file: room for as
    // many as it can hold, so neither the rows nor the time table is copied or rehashed as it
    // grows (a row or a bucket is touched only when used).
    const auto records = static_cast<std::size_t>(opened.size / 256);
    cache.sessions.reserve_rows(records);
    if (filter != nullptr) cache.sessions.reserve_stand_ins(records);
    // An answer keeps the times of the listed transcripts only.
    cache.file_mtimes.reserve(filter != nullptr ? filter->paths->size() : records);
    try {
        Reader(source, cache, filter).read();
    } catch (const Damaged& damaged) {
        out.found = Found::Unusable;
        out.problem = damaged.problem;
        return out;
    } catch (const NotRead& failure) {
        out.found = Found::Unreadable;
        out.problem = failure.problem;
        return out;
    } catch (const std::bad_alloc&) {
        out.found = Found::Unreadable;
        out.problem = "not enough memory to read it";
        return out;
    }
    if (cache.version != COST_CACHE_VERSION) {
        out.found = Found::Unusable;
        out.problem = "version " + std::to_string(cache.version);
        return out;
    }
    out.found = Found::Usable;
    out.cache = std::move(cache);
    return out;
}

}  // namespace

CostCacheFile read_cost_cache(const std::filesystem::path& path) { return read_cost_cache_as(path, nullptr); }

CostCacheFile read_cost_cache(const std::filesystem::path& path, const CacheAnswerFilter& filter) {
    return read_cost_cache_as(path, &filter);
}

CostCache load_cost_cache(const std::filesystem::path& path) { return read_cost_cache(path).cache; }

}  // namespace orvane::cost
