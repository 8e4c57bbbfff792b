#pragma once
// A secret store whose writes wait, once held, until let go: an operation of
// the password sheet under way for as long as a test or a picture looks at it.
// Reads answer at once, from a store in memory.

#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinModel/SecretStore.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::testing {

class HeldSecretStore final : public SecretStore {
public:
    void hold()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        wake_.notify_all();
    }

    SecretStoreResult<void> add(const Attributes& attributes, std::string_view data) override
    {
        wait();
        return inner_.add(attributes, data);
    }
    SecretStoreResult<void> update(std::string_view service, std::string_view account, std::string_view data) override
    {
        wait();
        return inner_.update(service, account, data);
    }
    SecretStoreResult<std::string> copyData(std::string_view service, std::string_view account) override
    {
        return inner_.copyData(service, account);
    }
    SecretStoreResult<std::vector<Attributes>> copyAttributes(std::string_view service,
                                                          std::optional<std::string_view> account) override
    {
        return inner_.copyAttributes(service, account);
    }
    SecretStoreResult<void> remove(std::string_view service, std::string_view account) override
    {
        wait();
        return inner_.remove(service, account);
    }

private:
    void wait()
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !held_; });
    }

    InMemorySecretStore inner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool held_ = false;
};

}  // namespace tovrin::testing
