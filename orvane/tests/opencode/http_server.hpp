/*
 * Listens on a free loopback port and serves each connection on its own thread, which reads
 * request heads, records them, asks the handler for a Response and writes it, keeping the
 * connection open for the next request. One mutex guards the stop flag, the open descriptors, the
 * worker list and the recorded requests; the handler runs outside it. Shutdown goes in a fixed
 * order: set the flag, shut the sockets down, wake delayed answers, join the acceptor, then the
 * workers.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that plays an OpenCode server: each request goes to a
// handler that picks the answer (canned body, chosen headers, a delay, a body cut short, raw
// bytes), and every request's path, query and Authorization header is recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::opencode_testing {

struct Request {
    std::string path;   // as sent, percent-encoding kept
    std::string query;  // without "?"; empty when none
    // Tells "/a?" from "/a", since query is empty for both.
    bool has_query = false;
    // Stays unset when the header is absent, which differs from a header sent with an empty value.
    std::optional<std::string> authorization;
};

struct Response {
    Response(int status_code = 200, std::string content = "",
             std::vector<std::pair<std::string, std::string>> extra_headers = {})
        : status(status_code), headers(std::move(extra_headers)), body(std::move(content)) {}

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Waits this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // Announces the whole body but sends only this many bytes, then closes.
    std::optional<std::size_t> cut_after;
    // Sent as is instead of an HTTP answer, then the connection is closed.
    std::optional<std::string> raw;
};

class HttpServer {
public:
    using Handler = std::function<Response(const Request&)>;

    explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so servers in parallel tests don't collide;
        // getsockname below reads back the number chosen.
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("bind/listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started in the body, not the initializer list, because accept_loop uses the mutex and
        // lists declared after acceptor_, which must be constructed first.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~HttpServer() {
        {
            // The lock is released before the joins, since workers need it in close_client to
            // finish. Shutting a socket down makes a recv blocked on it return, so an idle
            // keep-alive connection does not hold up its worker.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
        }
        wake_.notify_all();
        // The acceptor goes first: it is the only thread that adds to workers_, so the loop below
        // walks a list that no longer grows.
        acceptor_.join();
        for (auto& thread : workers_) thread.join();
        ::close(listener_);
    }

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& base_path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + base_path;
    }

    std::vector<Request> requests() const {
        // Returns a copy, so the caller can inspect it while workers go on recording.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    void clear_requests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

private:
    void accept_loop() {
        while (true) {
            pollfd watch{listener_, POLLIN, 0};
            // The 50 ms timeout bounds how long the destructor waits for this loop to notice
            // stopping_, as nothing else wakes the poll.
            const int ready = ::poll(&watch, 1, 50);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            if (ready <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            clients_.push_back(client);
            // A finished thread stays in the list until the destructor joins it.
            workers_.emplace_back([this, client] { serve(client); });
        }
    }

    void close_client(int fd) {
        // Forgetting and closing the descriptor under one lock keeps the destructor from shutting
        // down a number that the system has already given to something else.
        std::lock_guard lock(mutex_);
        std::erase(clients_, fd);
        ::close(fd);
    }

    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed peer into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    void serve(int fd) {
        // Outlives a single request: bytes received past the blank line are kept as the start of
        // the next head. Requests are therefore expected to have no body.
        std::string buffer;
        char chunk[4096];
        while (true) {
            std::size_t end = buffer.find("\r\n\r\n");
            while (end == std::string::npos) {
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    close_client(fd);
                    return;
                }
                buffer.append(chunk, static_cast<std::size_t>(got));
                end = buffer.find("\r\n\r\n");
            }
            const std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);

            Request request;
            const std::size_t line_end = head.find("\r\n");
            const std::string line = head.substr(0, line_end);
            const std::size_t first = line.find(' ');
            const std::size_t second = line.find(' ', first + 1);
            // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6
            // characters from 4, "/a?b=1", which splits into path "/a" and query "b=1".
            const std::string target = line.substr(first + 1, second - first - 1);
            const std::size_t mark = target.find('?');
            request.path = target.substr(0, mark);
            if (mark != std::string::npos) {
                request.has_query = true;
                request.query = target.substr(mark + 1);
            }
            // at points to the line break before a header, hence the + 2 steps. The last header
            // has no break after it because head stops before the blank line, so next is npos and
            // the rest of head is taken.
            std::size_t at = line_end;
            while (at != std::string::npos && at < head.size()) {
                const std::size_t next = head.find("\r\n", at + 2);
                const std::string header = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
                const std::size_t colon = header.find(':');
                if (colon != std::string::npos) {
                    std::string name = header.substr(0, colon);
                    // Header names are case-insensitive in HTTP, so "Authorization" and
                    // "authorization" must both match.
                    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    std::string value = header.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    if (name == "authorization") request.authorization = value;
                }
                at = next;
            }
            {
                std::lock_guard lock(mutex_);
                // Recorded before the handler runs, so a request counts even when its answer is
                // delayed, cut short or never sent.
                requests_.push_back(request);
            }
            // Called without the mutex, so handlers for several connections can run at once and
            // must guard their own state.
            const Response response = handler_(request);
            if (response.delay.count() > 0) {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, response.delay, [this] { return stopping_; });
                if (stopping_) {
                    // close_client takes the same non-recursive mutex, so it must be released
                    // first.
                    lock.unlock();
                    close_client(fd);
                    return;
                }
            }
            // A raw answer wins over status, headers, body and cut_after; only the delay still
            // applies.
            if (response.raw) {
                send_all(fd, *response.raw);
                ::shutdown(fd, SHUT_RDWR);
                close_client(fd);
                return;
            }
            std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Answer\r\n";
            for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
            out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            out += "Content-Type: application/json\r\n\r\n";
            // Head and body in one write: two small writes would wait on the peer's delayed ACK.
            if (response.cut_after) {
                // With body "abcdef" and cut_after 2 the head announces 6 bytes and "ab" follows.
                // A cut_after beyond the body's size sends it whole, but the connection is still
                // closed.
                out.append(response.body, 0, *response.cut_after);
                send_all(fd, out);
                ::shutdown(fd, SHUT_RDWR);
                break;
            }
            out += response.body;
            if (!send_all(fd, out)) break;
        }
        close_client(fd);
    }

    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    // Mutable so that the const readers of requests_ can lock it.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
    std::vector<Request> requests_;
};

}  // namespace orvane::opencode_testing
