#pragma once
// A one-way hand-over between threads: sending never blocks, a value sent after the receiver
// is gone is dropped, and the receiver sees the channel closed once every sender is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::support::channel {

enum class Poll { Empty, Closed, Value };

template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    bool sender_gone = false;
    bool receiver_gone = false;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    ~Sender() { close(); }

    // False, and the value dropped, when the receiver is gone.
    bool send(T value) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->receiver_gone) return false;
            shared_->queue.push_back(std::move(value));
        }
        shared_->changed.notify_all();
        return true;
    }

    void close() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->sender_gone = true;
        }
        shared_->changed.notify_all();
        shared_.reset();
    }

private:
    std::shared_ptr<Shared<T>> shared_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        release();
        shared_ = std::move(other.shared_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits at most `timeout` (zero: does not wait) for a value or for the close.
    Poll receive(std::optional<T>& out, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait_for(lock, timeout, [&] { return !shared_->queue.empty() || shared_->sender_gone; });
        if (!shared_->queue.empty()) {
            out = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            return Poll::Value;
        }
        return shared_->sender_gone ? Poll::Closed : Poll::Empty;
    }

private:
    void release() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_gone = true;
        shared_->queue.clear();
    }
    std::shared_ptr<Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace orvane::support::channel
