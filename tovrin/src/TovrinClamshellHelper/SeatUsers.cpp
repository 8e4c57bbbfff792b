#include "TovrinClamshellHelper/SeatUsers.hpp"

#include "TovrinClamshellHelper/SdBus.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tovrin {

namespace {

using sdbus::Message;

constexpr const char* logind = "org.freedesktop.login1";

// A property of a logind object whose value is a structure of a name or
// number and an object path ("(so)" or "(uo)"); none on any error.
Message structProperty(sd_bus* bus, const char* path, const char* interface, const char* name, const char* type)
{
    sd_bus_message* answered = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_get_property(bus, logind, path, interface, name, &error, &answered, type);
    sd_bus_error_free(&error);
    if (result < 0) {
        return nullptr;
    }
    return Message(answered);
}

}  // namespace

SeatUsers::SeatUsers(std::chrono::milliseconds timeout) : timeout_(timeout) {}

SeatUsers::~SeatUsers()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wanted_.notify_one();
    if (asker_.joinable()) {
        asker_.join();
    }
}

bool SeatUsers::usable(std::chrono::steady_clock::time_point now) const
{
    return answeredAt_ && now - *answeredAt_ <= answerLifetime;
}

void SeatUsers::decide(uid_t user, Decision then)
{
    std::unique_lock<std::mutex> guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    const bool named = usable(now) && users_.count(user) != 0;
    const bool due = !finishedAt_ || now - *finishedAt_ >= refreshInterval;
    // Someone the last answer does not name is asked about even within the
    // interval: the question waits for it to pass, and they for the question.
    if (!asking_ && (due || !named)) {
        if (!asker_.joinable()) {
            try {
                asker_ = std::thread([this] { askWhenWanted(); });
            } catch (const std::system_error& error) {
                // Asked again at the next decision; meanwhile the last good
                // answer stands.
                std::fprintf(stderr, "tovrin_clamshell_helper: cannot start asking logind: %s\n", error.what());
            }
        }
        if (asker_.joinable()) {
            asking_ = true;
            wanted_.notify_one();
        }
    }
    if (named) {
        guard.unlock();
        then(true);
        return;
    }
    const auto mine = std::count_if(waiting_.begin(), waiting_.end(), [user](const Waiting& w) { return w.user == user; });
    if (asking_ && waiting_.size() < waitingLimit && static_cast<std::size_t>(mine) < waitingPerUser) {
        waiting_.push_back({user, std::move(then)});
        return;
    }
    guard.unlock();
    then(false);
}

void SeatUsers::askWhenWanted()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wanted_.wait(guard, [this] { return asking_ || stopping_; });
        // Never sooner than refreshInterval after the last question ended.
        if (finishedAt_) {
            wanted_.wait_until(guard, *finishedAt_ + refreshInterval, [this] { return stopping_; });
        }
        if (stopping_) {
            break;
        }
        guard.unlock();
        auto answer = ask();
        guard.lock();
        const auto now = std::chrono::steady_clock::now();
        finishedAt_ = now;
        asking_ = false;
        if (answer) {
            users_ = std::move(*answer);
            answeredAt_ = now;
            toldUnavailable_ = false;
        } else if (!toldUnavailable_) {
            toldUnavailable_ = true;
            std::fprintf(stderr, "tovrin_clamshell_helper: logind does not answer; its last answer about who is "
                                 "at the machine stands for at most five minutes\n");
        }
        std::vector<std::pair<Decision, bool>> decided;
        for (auto& waiting : waiting_) {
            decided.emplace_back(std::move(waiting.then), usable(now) && users_.count(waiting.user) != 0);
        }
        waiting_.clear();
        guard.unlock();
        for (auto& [decideOne, atSeat] : decided) {
            decideOne(atSeat);
        }
        guard.lock();
    }
    // Nobody is left waiting for an answer that will not come.
    auto left = std::move(waiting_);
    waiting_.clear();
    guard.unlock();
    for (auto& waiting : left) {
        waiting.then(false);
    }
}

std::optional<std::set<uid_t>> SeatUsers::ask() const
{
    sd_bus* opened = nullptr;
    if (sd_bus_open_system(&opened) < 0) {
        return std::nullopt;
    }
    sdbus::Bus bus(opened);
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count();
    if (sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(timeout)) < 0) {
        return std::nullopt;
    }

    sd_bus_message* answered = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int listed = sd_bus_call_method(bus.get(), logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                          "ListSeats", &error, &answered, "");
    sd_bus_error_free(&error);
    if (listed < 0) {
        return std::nullopt;
    }
    Message seats(answered);
    std::vector<std::string> seatPaths;
    if (sd_bus_message_enter_container(seats.get(), SD_BUS_TYPE_ARRAY, "(so)") < 0) {
        return std::nullopt;
    }
    for (;;) {
        const char* id = nullptr;
        const char* path = nullptr;
        const int read = sd_bus_message_read(seats.get(), "(so)", &id, &path);
        if (read < 0) {
            return std::nullopt;
        }
        if (read == 0) {
            break;
        }
        seatPaths.emplace_back(path);
    }

    // Every seat must be answered for: a seat skipped would make this answer
    // name nobody at it, and replace a good one with it. A call that fails or
    // times out, or logind gone in between, fails the whole question, so the
    // last good answer stands. A seat nobody is logged in at names the path
    // "/".
    std::set<uid_t> users;
    for (const auto& seat : seatPaths) {
        Message active = structProperty(bus.get(), seat.c_str(), "org.freedesktop.login1.Seat", "ActiveSession", "(so)");
        const char* sessionId = nullptr;
        const char* sessionPath = nullptr;
        if (!active || sd_bus_message_read(active.get(), "(so)", &sessionId, &sessionPath) < 0) {
            return std::nullopt;
        }
        if (std::string(sessionPath) == "/") {
            continue;
        }
        Message owner = structProperty(bus.get(), sessionPath, "org.freedesktop.login1.Session", "User", "(uo)");
        std::uint32_t uid = 0;
        const char* userPath = nullptr;
        if (!owner || sd_bus_message_read(owner.get(), "(uo)", &uid, &userPath) < 0) {
            return std::nullopt;
        }
        users.insert(static_cast<uid_t>(uid));
    }
    return users;
}

}  // namespace tovrin
