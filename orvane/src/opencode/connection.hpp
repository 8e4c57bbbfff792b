#pragma once
// The client side of an OpenCode server's HTTP interface: the base URL, the HTTP client, the
// bounded request procedure every OpenCode request goes through, and the text forms of a
// session's identity.
//
// Every failure is a plain message; none of them ever carries the password.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::opencode {

using Clock = std::chrono::steady_clock;

// One request answer may hold this many bytes.
inline constexpr std::uint64_t MAX_RESPONSE_BYTES = 8ull * 1024 * 1024;
// No request waits longer than this.
inline constexpr std::chrono::milliseconds MAX_REQUEST_TIME{3000};
inline constexpr std::size_t MAX_CURSOR_BYTES = 4096;

// An absolute http(s) URL without credentials, query or fragment.
struct BaseUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;  // segments as written (already percent-encoded); "/" is {""}

    // The URL with the given raw segments appended below the path, each encoded as one segment.
    std::string with_segments(const std::vector<std::string>& segments) const;
};

// The limits of one operation: a discovery pass or one conversation load.
struct Budget {
    std::uint64_t bytes_left = 0;
    Clock::time_point deadline;

    static Budget start(std::uint64_t bytes, std::chrono::milliseconds time) {
        return Budget{bytes, Clock::now() + time};
    }
    // The time the next request may take, or "OpenCode operation timed out".
    tl::expected<std::chrono::milliseconds, std::string> timeout() const;
};

// One blocking HTTP client: a single libcurl handle whose pooled connection serves the requests
// of one operation. Never shared between threads.
class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

private:
    friend tl::expected<HttpClient, std::string> client();
    friend class Connection;
    explicit HttpClient(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;  // CURL*
};

// The HTTP client, or "Could not initialize OpenCode HTTP client".
tl::expected<HttpClient, std::string> client();

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Page {
    std::string body;
    std::optional<std::string> cursor;  // "x-next-cursor", checked
};

class Connection {
public:
    static tl::expected<Connection, std::string> parse(std::string_view url, std::string username,
                                                       std::optional<std::string> password);

    // Nothing, or "OpenCode connection changed or disconnected".
    tl::expected<void, std::string> check_active() const;

    // One bounded GET (see connection.cpp); gives the undecoded body and the cursor.
    tl::expected<Page, std::string> get_page_bounded(HttpClient& client, Budget& budget,
                                                     const std::vector<std::string>& segments,
                                                     const QueryPairs& query) const;

    const BaseUrl& url() const { return url_; }
    const std::string& username() const { return username_; }
    bool has_password() const { return password_.has_value(); }
    // Shared by every copy; its address names the connection.
    const std::shared_ptr<std::atomic<bool>>& disconnected() const { return disconnected_; }

private:
    BaseUrl url_;
    std::string username_;
    std::optional<std::string> password_;
    std::shared_ptr<std::atomic<bool>> disconnected_;
};

// ---- URLs and form encoding -------------------------------------------------------------------

// "Invalid OpenCode URL", or "OpenCode URL must be HTTP(S), without credentials, query or fragment".
tl::expected<BaseUrl, std::string> parse_base_url(std::string_view text);

// Percent-encodes one path segment: only unreserved characters stay ("/" and "%" are encoded).
std::string encode_path_segment(std::string_view segment);
// application/x-www-form-urlencoded: letters, digits and *-._ stay, a space is "+".
std::string form_encode(std::string_view text);
std::string form_encode_pairs(const QueryPairs& pairs);
// Reads a form-urlencoded query; "+" is a space, escapes are decoded (an invalid one stays as
// written), empty pieces between "&" are skipped.
QueryPairs form_decode(std::string_view query);

// ---- Session identity --------------------------------------------------------------------------

struct SplitId {
    std::string id;
    std::optional<std::string> directory;
};

// "id" or "id?directory=…"; anything else: "Invalid OpenCode session identity".
tl::expected<SplitId, std::string> split_id(std::string_view reference);
std::string scoped_id(std::string_view id, std::string_view directory);
bool is_full_session_reference(std::string_view reference);
bool matches_session_reference(std::string_view candidate, std::string_view reference);

// Milliseconds since the epoch as RFC 3339 in UTC; empty outside the range of the time library.
std::string rfc3339_from_millis(std::int64_t ms);

}  // namespace orvane::opencode
