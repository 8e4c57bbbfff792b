// Reading the cost cache a piece at a time. A cache of years holds tens of megabytes; read whole
// and parsed into one tree it cost several times its size in memory before a single record was
// used. Here the file is read in pieces, its outer structure followed by a small scanner, and the
// "file_mtimes" members and "sessions" elements handed to the strict parser a batch at a time:
// what stays is the compact records and the modification times, never the text.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "cost/cache.hpp"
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

constexpr std::size_t PIECE = 1 << 20;
// Members or elements gathered before they are parsed together.
constexpr std::size_t BATCH = 256 << 10;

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
        return static_cast<unsigned char>(buf_[pos - base_]);
    }

    // The first offset at or after `pos` whose byte is in `stop`, or the end of the file.
    std::uint64_t find(std::uint64_t pos, const std::array<bool, 256>& stop) {
        for (;;) {
            if (pos >= base_ + len_ && !more(pos)) return pos;
            const char* data = buf_.data();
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
            const char* from = buf_.data() + (pos - base_);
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

    // Bytes [from, to), all read and kept.
    std::string_view view(std::uint64_t from, std::uint64_t to) const {
        return std::string_view(buf_.data() + (from - base_), to - from);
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
                std::memmove(buf_.data(), buf_.data() + drop, len_ - drop);
                base_ += drop;
                len_ -= drop;
            }
            if (buf_.size() < len_ + PIECE + simdjson::SIMDJSON_PADDING) buf_.resize(len_ + PIECE + simdjson::SIMDJSON_PADDING);
            ssize_t got;
            do {
                got = ::read(fd_, buf_.data() + len_, PIECE);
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

    int fd_;
    std::uint64_t size_;
    std::string buf_;
    std::uint64_t base_ = 0;  // file offset of buf_[0]
    std::size_t len_ = 0;
    std::uint64_t keep_ = 0;
    bool eof_ = false;
};

class Reader {
public:
    Reader(Source& source, CostCache& cache) : src_(source), cache_(cache) {}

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

    // The elements of "sessions", from its opening bracket; the offset past its closing one.
    std::uint64_t elements(std::uint64_t pos) {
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

    Source& src_;
    CostCache& cache_;
    json::Parser parser_;
    std::string batch_;
};

}  // namespace

CostCacheFile read_cost_cache(const std::filesystem::path& path) {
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
    cache.file_mtimes.reserve(records);
    try {
        Reader(source, cache).read();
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

CostCache load_cost_cache(const std::filesystem::path& path) { return read_cost_cache(path).cache; }

}  // namespace orvane::cost
