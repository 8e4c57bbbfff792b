/*
 * Plays canned OpenCode answers to a client over a loopback HttpServer. The setters replace stored
 * strings or handlers under one mutex, and the server's worker threads read them in answer() under
 * the same mutex, so a test may change an answer while a client is polling. The override is tried
 * first, then the fixed paths, then the handler for other requests, and what is left gets a 404.
 */
#pragma once
// An OpenCode server played by the test: health, the session list, the status of each
// directory, session details and message pages, each answer replaceable.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "http_server.hpp"
#include "opencode/connection.hpp"

namespace orvane::opencode_testing {

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline nlohmann::json remote_session(const std::string& id, const std::string& directory, std::int64_t updated,
                                     std::optional<std::string> parent = std::nullopt,
                                     std::optional<std::int64_t> archived = std::nullopt) {
    // Creation is set one minute before the update: updated = 1'000'000 gives created = 940'000.
    nlohmann::json time = {{"created", updated - 60'000}, {"updated", updated}};
    // The key is left out when there is no value, not sent as null; parentID below follows the
    // same rule.
    if (archived) time["archived"] = *archived;
    nlohmann::json session = {{"id", id}, {"slug", "calm-planet"}, {"directory", directory},
                              {"title", "Title of " + id}, {"version", "1.19.5"}, {"time", time}};
    if (parent) session["parentID"] = *parent;
    return session;
}

// Decodes a form-urlencoded query into its pairs.
inline std::map<std::string, std::string> query_of(const Request& request) {
    std::map<std::string, std::string> pairs;
    // A key that occurs twice keeps the last pair decoded.
    for (auto& [key, value] : opencode::form_decode(request.query)) pairs[key] = value;
    return pairs;
}

class FakeOpenCode {
public:
    FakeOpenCode() : server_([this](const Request& request) { return answer(request); }) {}

    HttpServer& server() { return server_; }
    std::string url() const { return server_.url(); }

    void set_health(std::string body) { with([&] { health_ = std::move(body); }); }
    void set_sessions(nlohmann::json sessions) { with([&] { sessions_ = sessions.dump(); }); }
    // Takes the text as is, so a test can serve a body that is not valid JSON.
    void set_sessions_body(std::string body) { with([&] { sessions_ = std::move(body); }); }
    void set_status(const std::string& directory, nlohmann::json statuses) {
        with([&] { statuses_[directory] = statuses.dump(); });
    }
    void set_status_body(const std::string& directory, std::string body) {
        with([&] { statuses_[directory] = std::move(body); });
    }
    // Answers every other request (session details, message pages).
    void set_other(std::function<Response(const Request&)> other) { with([&] { other_ = std::move(other); }); }
    // Replaces every answer.
    void set_override(std::function<Response(const Request&)> all) { with([&] { override_ = std::move(all); }); }

private:
    template <class F>
    void with(F&& f) {
        std::lock_guard lock(mutex_);
        f();
    }

    // The mutex stays locked while override_ or other_ runs, so those handlers run one at a time
    // and must not call a setter, which would lock it again. To slow an answer down, set
    // Response::delay, which the server waits out after this returns.
    Response answer(const Request& request) {
        std::lock_guard lock(mutex_);
        if (override_) return override_(request);
        if (request.path == "/global/health") return Response(200, health_);
        if (request.path == "/session") return Response(200, sessions_);
        if (request.path == "/session/status") {
            const auto directory = query_of(request)["directory"];
            auto found = statuses_.find(directory);
            // A directory without a stored status, or a request without the parameter, still gets
            // 200 with an empty object.
            return Response(200, found == statuses_.end() ? "{}" : found->second);
        }
        if (other_) return other_(request);
        return Response(404, "{}");
    }

    std::mutex mutex_;
    std::string health_ = R"({"healthy":true,"version":"1.19.5"})";
    std::string sessions_ = "[]";
    std::map<std::string, std::string> statuses_;
    std::function<Response(const Request&)> other_;
    std::function<Response(const Request&)> override_;
    HttpServer server_;  // last: stopped before the answers it reads go
};

}  // namespace orvane::opencode_testing
