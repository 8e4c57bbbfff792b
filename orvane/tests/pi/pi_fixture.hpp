#pragma once
// What the Pi tests share: transcripts written into a temporary home, file times set exactly,
// JSON values parsed for the field readers, and the real transcripts captured from Pi.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "testing/fixture.hpp"

namespace orvane::pi_testing {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

inline fs::path captured(std::string_view name) {
    return fs::path(TOVRIN_SOURCE_DIR) / "orvane/tests/fixtures/pi" / name;
}

// Sets a file's modification time to `ms` since the epoch.
inline void set_mtime_ms(const fs::path& path, std::int64_t ms) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // Rounded down, so a time before 1970 keeps a fraction that is not negative.
    times[1].tv_sec = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    times[1].tv_nsec = (ms - times[1].tv_sec * 1000) * 1'000'000;
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// Lines joined with line feeds, each ending in one.
inline std::string lines(const std::vector<std::string>& records) {
    std::string out;
    for (const auto& r : records) out += r + "\n";
    return out;
}

inline std::string flat_header(std::string_view cwd, std::string_view ts = "2026-01-01T10:00:00.000Z") {
    return std::string(R"({"type":"session","version":3,"id":"x","timestamp":")") + std::string(ts) + R"(","cwd":")" +
           std::string(cwd) + "\"}";
}
inline std::string user(std::string_view text, std::string_view ts = "2026-01-01T10:00:01.000Z") {
    return std::string(R"({"type":"message","timestamp":")") + std::string(ts) +
           R"(","message":{"role":"user","content":[{"type":"text","text":")" + std::string(text) + "\"}]}}";
}
inline std::string assistant(std::string_view text, std::string_view ts = "2026-01-01T10:00:02.000Z") {
    return std::string(R"({"type":"message","timestamp":")") + std::string(ts) +
           R"(","message":{"role":"assistant","model":"m1","content":[{"type":"text","text":")" + std::string(text) +
           "\"}]}}";
}
inline std::string tool_call(std::string_view id, std::string_view name, std::string_view ts = "2026-01-01T10:00:03.000Z") {
    return std::string(R"({"type":"message","timestamp":")") + std::string(ts) +
           R"(","message":{"role":"assistant","content":[{"type":"toolCall","id":")" + std::string(id) +
           R"(","name":")" + std::string(name) + R"(","arguments":{}}]}})";
}
inline std::string tool_result(std::string_view id, std::string_view ts = "2026-01-01T10:00:04.000Z") {
    return std::string(R"({"type":"message","timestamp":")") + std::string(ts) +
           R"(","message":{"role":"toolResult","toolCallId":")" + std::string(id) +
           R"(","toolName":"bash","content":[{"type":"text","text":"ok"}],"isError":false}})";
}

// A parsed JSON value kept alive with its parser.
class Json {
public:
    explicit Json(std::string_view text) : doc_(text) {
        if (parser_.parse(doc_).get(root_)) throw std::runtime_error("bad test JSON");
    }
    simdjson::dom::element root() const { return root_; }
    simdjson::dom::object object() const { return root_.get_object().value_unsafe(); }

private:
    simdjson::padded_string doc_;
    simdjson::dom::parser parser_;
    simdjson::dom::element root_;
};

// Tests that start helper processes named like Pi take this lock: one test's Pi process would
// otherwise keep another test's transcripts alive when they run in parallel (in this run or in
// another on the same machine). The lock is a name in the abstract socket namespace, bound by one
// process at a time and let go when that process ends however it ends: no file is left behind.
class PiProcessLock {
public:
    PiProcessLock() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("cannot take the Pi test lock");
        static constexpr char name[] = "orvane-pi-process-tests";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name, sizeof name - 1);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1);
        while (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            if (errno != EADDRINUSE) {
                ::close(fd_);
                throw std::runtime_error("cannot take the Pi test lock");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PiProcessLock() { ::close(fd_); }
    PiProcessLock(const PiProcessLock&) = delete;
    PiProcessLock& operator=(const PiProcessLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace orvane::pi_testing
