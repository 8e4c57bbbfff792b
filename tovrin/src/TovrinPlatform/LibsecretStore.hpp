#pragma once
// The user's secret store on Linux: generic-password items in the Secret
// Service (GNOME Keyring, KWallet's bridge, ...) through libsecret.
//
// Items carry the attributes "service" and "account" under this
// application's schema and live in the default collection. No call ever
// shows a prompt: where the Secret Service wants the user (a locked
// collection, an item that needs unlocking) the call fails with
// interactionNotAllowed. No reachable Secret Service gives notAvailable; no
// default collection gives noDefaultCollection. A Secret Service that does
// not answer (stopped, or busy) fails the call after libsecret's own limit,
// GDBus's 25 seconds for each D-Bus call (opening the connection makes two),
// as notAvailable with the reason "the Secret Service did not answer".

#include <mutex>

#include "TovrinModel/SecretStore.hpp"

typedef struct _SecretService SecretService;

namespace tovrin {

class LibsecretStore final : public SecretStore {
public:
    LibsecretStore();
    ~LibsecretStore() override;
    LibsecretStore(const LibsecretStore&) = delete;
    LibsecretStore& operator=(const LibsecretStore&) = delete;

    SecretStoreResult<void> add(const Attributes& attributes, std::string_view data) override;
    SecretStoreResult<void> update(std::string_view service, std::string_view account, std::string_view data) override;
    SecretStoreResult<std::string> copyData(std::string_view service, std::string_view account) override;
    SecretStoreResult<std::vector<Attributes>> copyAttributes(std::string_view service,
                                                          std::optional<std::string_view> account) override;
    SecretStoreResult<void> remove(std::string_view service, std::string_view account) override;
    SecretStoreResult<void> canKeep() override;

    // How many prompts the Secret Service has asked this process for, all
    // refused.
    static int refusedPrompts();

private:
    SecretStoreResult<SecretService*> connection();
    template <class T>
    SecretStoreResult<T> checked(SecretStoreResult<T> result);

    std::mutex mutex_;
    SecretService* service_ = nullptr;
};

}  // namespace tovrin
