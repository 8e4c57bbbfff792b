/*
 * Fetches pages from an OpenCode server over HTTP and handles the session ids that may carry a
 * directory. Connection::parse turns a typed address into a normalized BaseUrl and keeps it with
 * the credentials and a shared disconnect flag. client() loads libcurl on first use and hands out
 * an owned handle with the fixed options set. get_page_bounded then joins the two: it builds the
 * address, takes its time and size limits from the Budget, lets the callbacks fill an Exchange on
 * its stack, and checks the outcome before it charges the Budget. Failures come back as message
 * strings.
 */
#include "opencode/connection.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

#include "support/time.hpp"

namespace orvane::opencode {

namespace {

// These messages are fixed texts that do not repeat the input, so credentials typed into an
// address do not end up in the error.
constexpr std::string_view INVALID_URL = "Invalid OpenCode URL";
constexpr std::string_view URL_RULES = "OpenCode URL must be HTTP(S), without credentials, query or fragment";
constexpr std::string_view INVALID_IDENTITY = "Invalid OpenCode session identity";

tl::unexpected<std::string> fail(std::string_view message) { return tl::make_unexpected(std::string(message)); }

// ASCII tests written out by hand: they do not depend on the locale and, unlike std::isalpha, take
// negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts. The | 0x20 folds letters to lower case: 'B' becomes
// 'b', and 'b' - 'a' + 10 is 11.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr char HEX[] = "0123456789ABCDEF";
// Takes an unsigned char because a negative value would index outside HEX. 0x2F gives "%2F", high
// half first.
void append_escape(std::string& out, unsigned char c) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

// Bytes a path keeps as written; the rest is percent-encoded.
bool path_keeps(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    // '%' is not among the refused characters, so an escape already in the path, such as "%20",
    // stays as typed instead of becoming "%2520".
    switch (c) {
        case '"': case '<': case '>': case '`': case '{': case '}': case '#': case '?': return false;
        default: return true;
    }
}

// The host of a special URL: an IPv6 address in brackets, or a name of ASCII characters that are
// no forbidden host code points. Non-ASCII names would need IDNA, which this small parser leaves out.
bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // At least one character must stand between the brackets, so "[]" is refused.
        if (host.size() < 3 || host.back() != ']') return false;
        return std::all_of(host.begin() + 1, host.end() - 1,
                           [](char c) { return is_hex(c) || c == ':' || c == '.'; });
    }
    for (unsigned char c : host) {
        if (c <= 0x20 || c >= 0x7F) return false;
        // '%' is on this list: a percent-encoded host is refused, not decoded.
        if (std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

// ---- URLs ---------------------------------------------------------------------------------------

tl::expected<BaseUrl, std::string> parse_base_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere are dropped.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }

    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return fail(INVALID_URL);
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail(INVALID_URL);
        scheme += lower(c);
    }
    if (scheme != "http" && scheme != "https") return fail(URL_RULES);

    std::string_view rest = std::string_view(text).substr(colon + 1);
    // A query or fragment is refused even when empty ("?" or "#" alone).
    const std::size_t query_or_fragment = rest.find_first_of("?#");
    // Only noted here and refused further down, so that a bad host or port is reported first.
    // Cutting the rest off now keeps it out of the authority and the path.
    const bool has_query_or_fragment = query_or_fragment != std::string_view::npos;
    if (has_query_or_fragment) rest = rest.substr(0, query_or_fragment);

    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // Whatever number of slashes or backslashes followed the scheme is gone by now, so the
    // authority starts at once and runs to the next of either.
    const std::size_t authority_end = rest.find_first_of("/\\");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    bool credentials = false;
    // The last '@' ends the user information, so an '@' inside a password does not become part of
    // the host. An empty "@" or ":@" is dropped without counting as credentials.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        credentials = at > 0 && authority.substr(0, at) != ":";
        authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    std::optional<std::uint16_t> port;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t port_colon = authority.rfind(':');
    // A colon inside the brackets belongs to the IPv6 address. In "[::1]" the last colon is at 2
    // and the bracket at 4, so there is no port; in "[::1]:4096" the colon at 5 starts one.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host = authority.substr(0, port_colon);
        const std::string_view digits = authority.substr(port_colon + 1);
        // "host:" with nothing after the colon is accepted and means no port.
        if (!digits.empty()) {
            if (!std::all_of(digits.begin(), digits.end(), is_digit)) return fail(INVALID_URL);
            unsigned long value = 0;
            // from_chars reports a number too large for the type through ec, so a long row of
            // digits fails here instead of wrapping around.
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return fail(INVALID_URL);
            // A scheme's default port is stored as no port, so addresses with and without ":80"
            // under http give the same BaseUrl.
            const bool default_port = (scheme == "http" && value == 80) || (scheme == "https" && value == 443);
            if (!default_port) port = static_cast<std::uint16_t>(value);
        }
    }
    // The host is checked before the rules on credentials, query and fragment: input that breaks
    // both gets INVALID_URL.
    if (!valid_host(host)) return fail(INVALID_URL);
    if (credentials || has_query_or_fragment) return fail(URL_RULES);

    BaseUrl url;
    url.scheme = std::move(scheme);
    for (char c : host) url.host += lower(c);
    url.port = port;

    // Path segments, percent-encoded where needed, with "." and ".." resolved.
    std::vector<std::string> segments;
    // Drops the leading slash. An empty path and "/" both end up as a single empty segment.
    std::string_view remaining = path.empty() ? std::string_view() : path.substr(1);
    // "/a/./b/../c/" runs like this: "a" is added, "." skipped, "b" added and removed again by
    // "..", then "c" and a last empty segment follow. The result is "a", "c", "", where the empty
    // one stands for the closing slash.
    while (true) {
        const std::size_t slash = remaining.find_first_of("/\\");
        const std::string_view raw = remaining.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        std::string segment;
        for (unsigned char c : raw) {
            if (path_keeps(c)) {
                segment += static_cast<char>(c);
            } else {
                append_escape(segment, c);
            }
        }
        // Folded for the comparison only, so that "%2E" counts as a dot; the stored segment keeps
        // its case.
        std::string folded;
        for (char c : segment) folded += lower(c);
        if (folded == "." || folded == "%2e") {
            // A final dot segment still names a folder, so "a/." becomes "a/" through an empty
            // last segment.
            if (last) segments.emplace_back();
        } else if (folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e") {
            // With nothing left to remove, ".." stays at the root.
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else {
            segments.push_back(std::move(segment));
        }
        if (last) break;
        remaining = remaining.substr(slash + 1);
    }
    url.path = std::move(segments);
    return url;
}

// The base path was encoded when it was parsed and is copied as it is; `segments` are raw and are
// encoded here. Passing one that is encoded already would turn its '%' into "%25".
std::string BaseUrl::with_segments(const std::vector<std::string>& segments) const {
    // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict overlap in operator+ here.
    std::string out = scheme;
    out.append("://").append(host);
    if (port) out.append(":").append(std::to_string(*port));
    std::vector<std::string_view> parts(path.begin(), path.end());
    // Drops the closing slash of the base, so that "/api/" and "session" give "/api/session"
    // without a double slash.
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    for (const auto& part : parts) {
        out += '/';
        out += part;
    }
    for (const auto& segment : segments) {
        out += '/';
        out += encode_path_segment(segment);
    }
    // With no path at all, the address still ends in the root slash.
    if (parts.empty() && segments.empty()) out += '/';
    return out;
}

// Keeps the unreserved characters and encodes the other bytes one by one, "/" included, so a
// segment cannot add a path level: "a/b c" gives "a%2Fb%20c".
std::string encode_path_segment(std::string_view segment) {
    std::string out;
    for (unsigned char c : segment) {
        if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

// Form encoding differs from the path encoding above: a space becomes '+', '*' is kept and '~' is
// escaped. "a b~" gives "a+b%7E".
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' ||
            c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

std::string form_encode_pairs(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Works as the separator test because each pair adds at least its '=', even when key and
        // value are empty.
        if (!out.empty()) out += '&';
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

namespace {
std::string form_decode_piece(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // Must be told apart before escapes are decoded: a real plus arrives as "%2B" and
            // stays a plus.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() + 0 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            // A '%' without two hex digits after it is kept as it stands, so "50%" decodes to
            // itself.
            out += c;
        }
    }
    return out;
}
}  // namespace

// Empty pieces are skipped and only the first '=' of a piece separates: "a&&b=1=2" gives ("a", "")
// and ("b", "1=2"). Order and duplicates are kept, which split_id relies on when it counts the
// pairs.
QueryPairs form_decode(std::string_view query) {
    QueryPairs pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(form_decode_piece(piece), std::string());
            } else {
                pairs.emplace_back(form_decode_piece(piece.substr(0, eq)), form_decode_piece(piece.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

// ---- Identity ---------------------------------------------------------------------------------

tl::expected<SplitId, std::string> split_id(std::string_view reference) {
    const std::size_t mark = reference.find('?');
    // A reference without '?' is taken whole as the id, with no further check on its form.
    if (mark == std::string_view::npos) return SplitId{std::string(reference), std::nullopt};
    const std::string_view id = reference.substr(0, mark);
    std::string_view query = reference.substr(mark + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    const QueryPairs pairs = form_decode(query);
    // Exactly one non-empty "directory" is accepted; an additional or repeated key makes the whole
    // reference invalid. "ses_1?directory=%2Fw" gives the id "ses_1" and the directory "/w".
    if (id.empty() || pairs.size() != 1 || pairs[0].first != "directory" || pairs[0].second.empty()) {
        return fail(INVALID_IDENTITY);
    }
    return SplitId{std::string(id), pairs[0].second};
}

// The counterpart of split_id, as long as the id is not empty and holds no '?', and the directory
// is not empty. Encoding the directory keeps a '#' or '&' in it from being read as syntax.
std::string scoped_id(std::string_view id, std::string_view directory) {
    return std::string(id) + "?" + form_encode_pairs({{"directory", std::string(directory)}});
}

bool is_full_session_reference(std::string_view reference) {
    const auto split = split_id(reference);
    if (!split) return false;
    const std::string& id = split->id;
    // The 30 characters include the prefix "ses_", so at least 26 letters or digits must follow. A
    // directory part is allowed and not counted.
    if (id.size() < 30 || id.rfind("ses_", 0) != 0) return false;
    return std::all_of(id.begin() + 4, id.end(), [](char c) { return is_alpha(c) || is_digit(c); });
}

// Not symmetric: a reference without a directory matches that id in whichever directory the
// candidate names, but a reference with one matches only the identical text.
bool matches_session_reference(std::string_view candidate, std::string_view reference) {
    if (candidate == reference) return true;
    const auto wanted = split_id(reference);
    if (!wanted || wanted->directory) return false;
    const auto have = split_id(candidate);
    if (!have) return false;
    return have->id == reference;
}

// A time that cannot be converted gives an empty string, not an error.
std::string rfc3339_from_millis(std::int64_t ms) {
    const auto t = support::time::from_unix_millis(ms);
    return t ? support::time::format_rfc3339(*t) : std::string();
}

// ---- Budget -------------------------------------------------------------------------------------

tl::expected<std::chrono::milliseconds, std::string> Budget::timeout() const {
    // Less than one millisecond left is cut to zero and counts as timed out. It must not reach
    // libcurl, where a timeout of 0 means no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail("OpenCode operation timed out");
    return std::min(left, MAX_REQUEST_TIME);
}

// ---- HTTP client --------------------------------------------------------------------------------

namespace {

// libcurl, loaded the first time an OpenCode server is asked: `orvane list` runs every few
// seconds, and linking libcurl would make every start resolve its whole TLS and Kerberos stack.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    // Variadic like the library's own function, so arguments are not converted: number options
    // must be passed as long, hence the 1L values and the casts below.
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
};

// The type of `out` decides how the symbol is called, and nothing compares it with the library:
// each field of Curl must match the signature of the function bound to it.
template <class Function>
bool bind(void* library, const char* name, Function& out) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) return false;
    out = reinterpret_cast<Function>(symbol);
    return true;
}

std::optional<Curl> load_curl() {
    // RTLD_NOW resolves all symbols at once, so an incomplete library shows up here and not in the
    // middle of a request.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    Curl loaded{};
    if (!bind(library, "curl_global_init", loaded.global_init) || !bind(library, "curl_easy_init", loaded.easy_init) ||
        !bind(library, "curl_easy_setopt", loaded.easy_setopt) ||
        !bind(library, "curl_easy_perform", loaded.easy_perform) ||
        !bind(library, "curl_easy_getinfo", loaded.easy_getinfo) ||
        !bind(library, "curl_easy_cleanup", loaded.easy_cleanup)) {
        ::dlclose(library);
        return std::nullopt;
    }
    // Kept loaded for the life of the process.
    if (loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
    return loaded;
}

// Null when libcurl cannot be loaded: the OpenCode client is then unavailable.
const Curl* curl_library() {
    // Initialized once, also when several threads arrive together. A failed load is remembered too
    // and is not tried again in this process.
    static const std::optional<Curl> curl = load_curl();
    return curl ? &*curl : nullptr;
}

// Only reached through a client, which exists only once the library is loaded.
const Curl& curl() { return *curl_library(); }

// What one request collects through libcurl's callbacks.
struct Exchange {
    std::string body;
    std::uint64_t limit = 0;  // bytes kept beyond which reading stops
    // Tells a stop made by on_body from a real write error, since libcurl reports both with the
    // same code.
    bool over_limit = false;
    // True once the blank line after the headers has been seen: later failures then concern the
    // body.
    bool headers_done = false;
    std::optional<std::string> cursor;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    // On entry the body holds no more than `limit` bytes, because going beyond ends the transfer,
    // so this is at least 1. With limit 10, 8 bytes held and 5 arriving, room is 3; the body ends
    // at 11, one byte over, which the later length checks recognize.
    const std::uint64_t room = exchange->limit + 1 - exchange->body.size();
    if (bytes > room) {
        exchange->body.append(data, static_cast<std::size_t>(room));
        exchange->over_limit = true;
        return 0;  // stops the transfer: enough has been read to know the body is too long
    }
    exchange->body.append(data, bytes);
    if (exchange->body.size() > exchange->limit) {
        exchange->over_limit = true;
        return 0;
    }
    return bytes;
}

// Called once per header line; a return value other than the number of bytes received would abort
// the transfer, so each path returns `bytes`, also for lines of no interest.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (an interim one before it, say) starts afresh.
        exchange->cursor.reset();
        exchange->headers_done = false;
        return bytes;
    }
    if (line == "\r\n" || line == "\n") {
        exchange->headers_done = true;
        return bytes;
    }
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
        line.remove_suffix(2);
    } else if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string name;
    // Header names are compared without regard to case, so the name is folded first.
    for (char c : line.substr(0, colon)) name += lower(c);
    if (name != "x-next-cursor") return bytes;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Copied because `data` is valid only during the callback. A repeated header replaces the
    // earlier value, and an empty value gives an empty cursor, not a missing one.
    exchange->cursor = std::string(value);
    return bytes;
}

}  // namespace

tl::expected<HttpClient, std::string> client() {
    // This check has to come first: curl() dereferences the library pointer without testing it.
    if (curl_library() == nullptr) return fail("OpenCode HTTP client unavailable: libcurl could not be loaded");
    CURL* handle = curl().easy_init();
    if (handle == nullptr) return fail("Could not initialize OpenCode HTTP client");
    bool ok = true;
    // One refused option is enough to give up, so a libcurl that lacks one of them is not used
    // with only part of the settings.
    const auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    set(curl().easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(MAX_REQUEST_TIME.count())));
    set(curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
    // No proxy, whatever the environment says.
    set(curl().easy_setopt(handle, CURLOPT_PROXY, ""));
    set(curl().easy_setopt(handle, CURLOPT_NOPROXY, "*"));
    set(curl().easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L));
    set(curl().easy_setopt(handle, CURLOPT_MAXAGE_CONN, 5L));
    set(curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl().easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl().easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body));
    set(curl().easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header));
    if (!ok) {
        curl().easy_cleanup(handle);
        return fail("Could not initialize OpenCode HTTP client");
    }
    // The client now owns the handle and releases it in its destructor.
    return HttpClient(handle);
}

// Leaves the source without a handle, so that only one of the two destructors releases it.
HttpClient::HttpClient(HttpClient&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    // Without this test, a self-move would release the handle and then keep it.
    if (this != &other) {
        if (handle_ != nullptr) curl().easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}
HttpClient::~HttpClient() {
    if (handle_ != nullptr) curl().easy_cleanup(static_cast<CURL*>(handle_));
}

// ---- Connection ----------------------------------------------------------------------------------

tl::expected<Connection, std::string> Connection::parse(std::string_view url, std::string username,
                                                        std::optional<std::string> password) {
    auto parsed = parse_base_url(url);
    if (!parsed) return tl::make_unexpected(std::move(parsed.error()));
    Connection connection;
    connection.url_ = std::move(*parsed);
    connection.username_ = std::move(username);
    connection.password_ = std::move(password);
    // Created here, so check_active can rely on the flag for a connection that came out of parse.
    connection.disconnected_ = std::make_shared<std::atomic<bool>>(false);
    return connection;
}

tl::expected<void, std::string> Connection::check_active() const {
    if (disconnected_->load(std::memory_order_acquire)) return fail("OpenCode connection changed or disconnected");
    return {};
}

tl::expected<Page, std::string> Connection::get_page_bounded(HttpClient& http, Budget& budget,
                                                             const std::vector<std::string>& segments,
                                                             const QueryPairs& query) const {
    // The flag is read before the request, after the transfer and again before the page is
    // accepted, so a disconnect during a slow answer discards the result.
    if (auto active = check_active(); !active) return tl::make_unexpected(active.error());
    std::string url = url_.with_segments(segments);
    if (!query.empty()) url.append("?").append(form_encode_pairs(query));
    // Taken just before the transfer, so the request gets what earlier ones left of the
    // operation's time, up to the limit per request.
    const auto time = budget.timeout();
    if (!time) return tl::make_unexpected(time.error());

    CURL* handle = static_cast<CURL*>(http.handle_);
    Exchange exchange;
    // The smaller of what the operation may still read and what one answer may hold; on_body stops
    // one byte beyond it.
    exchange.limit = std::min(budget.bytes_left, MAX_RESPONSE_BYTES);
    curl().easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl().easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl().easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(time->count()));
    curl().easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl().easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    if (password_) {
        curl().easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl().easy_setopt(handle, CURLOPT_USERNAME, username_.c_str());
        curl().easy_setopt(handle, CURLOPT_PASSWORD, password_->c_str());
    } else {
        // The handle is reused, so credentials of an earlier request must be cleared explicitly.
        curl().easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
        curl().easy_setopt(handle, CURLOPT_USERNAME, nullptr);
        curl().easy_setopt(handle, CURLOPT_PASSWORD, nullptr);
    }
    const CURLcode result = curl().easy_perform(handle);
    // The password is not left in the handle between requests.
    curl().easy_setopt(handle, CURLOPT_PASSWORD, nullptr);
    // `exchange` lives on this stack frame, so the handle must not keep pointing to it after the
    // return.
    curl().easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl().easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);

    long status = 0;
    curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // An answer cut off for its length is no connection failure; it goes on to the length checks
    // below, which name the limit.
    const bool stopped_by_us = result == CURLE_WRITE_ERROR && exchange.over_limit;
    // Once the headers are complete, a broken transfer is not reported yet, so that the status
    // comes first: a timeout in the body of a 500 answer gives "OpenCode HTTP 500", in that of a
    // 200 answer "OpenCode response read failed".
    if (result != CURLE_OK && !stopped_by_us && (!exchange.headers_done || status == 0)) {
        return fail("OpenCode connection failed or timed out");
    }
    if (auto active = check_active(); !active) return tl::make_unexpected(active.error());
    // Redirects are not followed, so a 302 ends here as an error too.
    if (status < 200 || status > 299) return tl::make_unexpected("OpenCode HTTP " + std::to_string(status));
    if (exchange.cursor) {
        const std::string& cursor = *exchange.cursor;
        const bool visible = std::all_of(cursor.begin(), cursor.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            // Accepts tabs and printable ASCII; other bytes make the whole page fail, since its
            // cursor could not be used.
            return c == '\t' || (u >= 0x20 && u <= 0x7E);
        });
        if (!visible) return fail("Invalid OpenCode pagination cursor");
        if (cursor.size() > MAX_CURSOR_BYTES) return fail("OpenCode pagination cursor exceeds 4096 bytes");
    }
    if (result != CURLE_OK && !stopped_by_us) return fail("OpenCode response read failed");
    if (auto active = check_active(); !active) return tl::make_unexpected(active.error());
    // The time budget also covers the end of the transfer: a page that arrives as the deadline
    // passes is refused.
    if (auto left = budget.timeout(); !left) return tl::make_unexpected(left.error());
    const std::uint64_t length = exchange.body.size();
    // Compared before the subtraction, because bytes_left is unsigned and would wrap around.
    if (length > budget.bytes_left) return fail("OpenCode operation exceeds total response byte limit");
    budget.bytes_left -= length;
    // Reached by a too long answer when the operation had more bytes left than one answer may
    // hold: the body then has MAX_RESPONSE_BYTES + 1 bytes and passes the test on the total.
    if (length > MAX_RESPONSE_BYTES) return fail("OpenCode response exceeds 8 MiB");
    return Page{std::move(exchange.body), std::move(exchange.cursor)};
}

}  // namespace orvane::opencode
