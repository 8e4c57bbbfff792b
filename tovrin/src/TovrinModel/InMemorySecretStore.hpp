#pragma once
// A secret store held in memory, for tests and the simulated platform. It
// behaves as the real store does, including a locked state in which items stay
// visible but their secrets cannot be read or changed.

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "TovrinModel/SecretStore.hpp"

namespace tovrin {

class InMemorySecretStore final : public SecretStore {
public:
    SecretStoreResult<void> add(const Attributes& attributes, std::string_view data) override;
    SecretStoreResult<void> update(std::string_view service, std::string_view account, std::string_view data) override;
    SecretStoreResult<std::string> copyData(std::string_view service, std::string_view account) override;
    SecretStoreResult<std::vector<Attributes>> copyAttributes(std::string_view service,
                                                          std::optional<std::string_view> account) override;
    SecretStoreResult<void> remove(std::string_view service, std::string_view account) override;

    // Locked: adding, reading, updating and deleting fail with
    // interactionNotAllowed; attributes stay readable.
    void setLocked(bool locked);
    // Every call fails with this status until cleared with none.
    void failEveryCall(std::optional<int> status);
    // Number of items, whatever the service.
    std::size_t count() const;

private:
    struct Item {
        std::string label;
        std::string data;
    };
    using Key = std::pair<std::string, std::string>;  // service, account

    std::optional<SecretStoreError> refusal(bool touchesSecret) const;

    mutable std::mutex mutex_;
    std::map<Key, Item> items_;
    bool locked_ = false;
    std::optional<int> failure_;
};

}  // namespace tovrin
