#include "support/partial_answer.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "support/debug_log.hpp"
#include "support/log_line.hpp"

namespace orvane::support::partial_answer {

namespace {

struct Said {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> said;
    // Whether anything was said: until then a file read needs no look at the set.
    std::atomic<bool> any{false};
};

Said& said() {
    // Never destroyed: a pass may still say something while the process ends.
    static auto* s = new Said;
    return *s;
}

}  // namespace

void say(const std::filesystem::path& file, std::string_view reason, std::string_view lacks) {
    {
        Said& s = said();
        std::lock_guard lock(s.mutex);
        if (!s.said.emplace(file.native(), std::string(reason)).second) return;
        s.any.store(true, std::memory_order_relaxed);
    }
    std::string message = file.string();
    message += ": ";
    message += reason;
    message += "; ";
    message += lacks;
    // The commands run quiet, where the log writes nothing: this line is written whatever it is.
    if (debug_log::QUIET_MODE.load(std::memory_order_relaxed)) log_line::write(LogLevel::Warning, "orvane", message);
    debug_log::debug_log(LogLevel::Warning, message);
}

void readable(const std::filesystem::path& file) {
    Said& s = said();
    if (!s.any.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(s.mutex);
    auto at = s.said.lower_bound({file.native(), std::string()});
    while (at != s.said.end() && at->first == file.native()) at = s.said.erase(at);
}

bool is_absent(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

void say_unreadable(const std::filesystem::path& file, const std::error_code& error, std::string_view lacks) {
    if (is_absent(error)) return;
    say(file, "cannot be read (" + error.message() + ")", lacks);
}

void say_unopened(const std::filesystem::path& file, const cache::Error& error, std::string_view lacks) {
    if (error.kind != cache::ErrorKind::Os) {
        say(file, "cannot be read (" + error.message + ")", lacks);
        return;
    }
    say_unreadable(file, error.code, lacks);
}

void say_cut_short(const std::filesystem::path& folder, const std::error_code& error, std::string_view lacks) {
    say(folder, "cannot be listed to its end (" + error.message() + ")", lacks);
}

const dirent* next_entry(DIR* listing, const std::filesystem::path& folder, std::string_view lacks) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr && errno != 0) say_cut_short(folder, std::error_code(errno, std::system_category()), lacks);
    return entry;
}

}  // namespace orvane::support::partial_answer
