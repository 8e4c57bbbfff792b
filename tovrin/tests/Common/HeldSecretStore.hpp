#pragma once
// A secret store whose calls can be held, each on a gate of its own, until the
// test opens it: a store that is slow, or that answers in another order than
// it was asked. Calls run on worker threads (the pool's), so a held call
// waits there while the main thread goes on.
//
// A held read answers as the store stood when it was asked (the keyring has
// read; its answer is late); a held write changes the store only when opened.
// A call that is not held passes at once. Over a store in memory unless given
// another.

#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinModel/SecretStore.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::testing {

class HeldSecretStore final : public SecretStore {
public:
    enum class Call { add, update, copyData, copyAttributes, remove, canKeep };
    static inline const std::set<Call> writes{Call::add, Call::update, Call::remove};
    static inline const std::set<Call> every{Call::add,  Call::update, Call::copyData, Call::copyAttributes,
                                             Call::remove, Call::canKeep};

    HeldSecretStore() : inner_(std::make_shared<InMemorySecretStore>()) {}
    explicit HeldSecretStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}

    // The store behind the gates, as it stands.
    SecretStore& inner() { return *inner_; }

    // From now on, the calls of these kinds wait until opened or released.
    void hold(std::set<Call> calls = writes)
    {
        std::lock_guard lock(mutex_);
        held_ = std::move(calls);
    }
    // Opens every waiting call and holds none from now on.
    void release()
    {
        std::lock_guard lock(mutex_);
        held_.clear();
        for (auto& gate : gates_) gate.open = true;
        changed_.notify_all();
    }
    // Opens the oldest waiting call of this kind; given an error, it answers
    // that instead of reaching the store. False when none of the kind waits.
    bool open(Call call, std::optional<SecretStoreError> answer = std::nullopt)
    {
        std::lock_guard lock(mutex_);
        for (auto& gate : gates_) {
            if (gate.call == call && !gate.open) {
                gate.open = true;
                gate.answer = std::move(answer);
                changed_.notify_all();
                return true;
            }
        }
        return false;
    }
    // Every waiting call ends unanswered by the store, as the program's end
    // leaves the calls it made: none of them changes anything.
    void abandon()
    {
        std::lock_guard lock(mutex_);
        for (auto& gate : gates_) {
            gate.open = true;
            gate.answer = SecretStoreError{SecretStoreStatus::notAvailable, "abandoned"};
        }
        changed_.notify_all();
    }
    // The kinds of the calls waiting now, oldest first.
    std::vector<Call> waiting()
    {
        std::lock_guard lock(mutex_);
        std::vector<Call> calls;
        for (const auto& gate : gates_) {
            if (!gate.open) calls.push_back(gate.call);
        }
        return calls;
    }
    // How many calls of a kind have been asked, and answered.
    int asked(Call call)
    {
        std::lock_guard lock(mutex_);
        return asked_[static_cast<int>(call)];
    }
    int answered(Call call)
    {
        std::lock_guard lock(mutex_);
        return answered_[static_cast<int>(call)];
    }
    // All calls answered so far, whatever their kind.
    int answered()
    {
        std::lock_guard lock(mutex_);
        int all = 0;
        for (int count : answered_) all += count;
        return all;
    }

    SecretStoreResult<void> add(const Attributes& attributes, std::string_view data) override
    {
        return write(Call::add, [&] { return inner_->add(attributes, data); });
    }
    SecretStoreResult<void> update(std::string_view service, std::string_view account, std::string_view data) override
    {
        return write(Call::update, [&] { return inner_->update(service, account, data); });
    }
    SecretStoreResult<void> remove(std::string_view service, std::string_view account) override
    {
        return write(Call::remove, [&] { return inner_->remove(service, account); });
    }
    SecretStoreResult<void> canKeep() override { return read(Call::canKeep, inner_->canKeep()); }
    SecretStoreResult<std::string> copyData(std::string_view service, std::string_view account) override
    {
        return read(Call::copyData, inner_->copyData(service, account));
    }
    SecretStoreResult<std::vector<Attributes>> copyAttributes(std::string_view service,
                                                          std::optional<std::string_view> account) override
    {
        return read(Call::copyAttributes, inner_->copyAttributes(service, account));
    }

private:
    struct Gate {
        Call call;
        bool open = false;
        std::optional<SecretStoreError> answer;
    };

    // Waits while the call is held; the error it is to answer instead, if any.
    std::optional<SecretStoreError> pass(Call call)
    {
        std::unique_lock lock(mutex_);
        ++asked_[static_cast<int>(call)];
        std::optional<SecretStoreError> answer;
        if (held_.contains(call)) {
            auto gate = gates_.insert(gates_.end(), Gate{call, false, std::nullopt});
            changed_.notify_all();
            changed_.wait(lock, [&] { return gate->open; });
            answer = std::move(gate->answer);
            gates_.erase(gate);
        }
        return answer;
    }
    void done(Call call)
    {
        std::lock_guard lock(mutex_);
        ++answered_[static_cast<int>(call)];
    }
    template <class Result>
    Result read(Call call, Result result)
    {
        auto answer = pass(call);
        done(call);
        if (answer) return tl::unexpected(*answer);
        return result;
    }
    SecretStoreResult<void> write(Call call, const std::function<SecretStoreResult<void>()>& change)
    {
        auto answer = pass(call);
        SecretStoreResult<void> result = answer ? SecretStoreResult<void>(tl::unexpected(*answer)) : change();
        done(call);
        return result;
    }

    std::shared_ptr<SecretStore> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<Call> held_;
    std::list<Gate> gates_;
    int asked_[6] = {};
    int answered_[6] = {};
};

}  // namespace tovrin::testing
