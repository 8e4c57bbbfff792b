// The device vault over the in-memory store and the real Secret Service.
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Common/Needs.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinLink/DeviceVault.hpp"
#include "TovrinLink/PairInvite.hpp"
#include "TovrinLink/PairedDevice.hpp"
#include "TovrinLink/RelayAddress.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"
#include "LinkTestSupport.hpp"

// Saves, loads and removes paired devices through the vault and checks what is left in the store
// below it. One set of tests runs unchanged over the real Secret Service and the in-memory store;
// others use the in-memory store alone, because it can be told to fail. A pairing helper shows
// that a refused code leaves the store empty. The locked keyring is tried in a second run of this
// same program, and the parent copies this environment for it.
extern char** environ;

namespace tovrin {
namespace {

// The whole key is one repeated byte, so devices with different fills differ in the key as well as
// in the name.
PairedDevice device(std::string name, std::uint8_t fill)
{
    return PairedDevice{"https://relay.example.com", std::move(name), SecretBytes(Bytes(32, fill))};
}

enum class Backend { libsecret, memory };

class DeviceVaultContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::libsecret) {
            // Comes before the store is made, so a test that cannot run here touches no keyring.
            TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
            store_ = std::make_unique<LibsecretStore>();
        } else {
            store_ = std::make_unique<InMemorySecretStore>();
        }
        // Each test its own account, so runs on the shared private service stay apart.
        account_ = "paired-phone-" + Uuid::random().uuidString();
    }
    void TearDown() override
    {
        // Null when SetUp left before making a store. The results are ignored because a test may
        // have removed its item already, and most never use the second account.
        if (store_) {
            (void)store_->remove(DeviceVault::service, account_);
            (void)store_->remove(DeviceVault::service, account_ + "-other");
        }
    }
    // A failed lookup also gives 0, so a count of 0 alone does not prove that the account is
    // empty.
    std::size_t items(const std::string& account)
    {
        const auto found = store_->copyAttributes(DeviceVault::service, account);
        return found ? found->size() : 0;
    }

    std::unique_ptr<SecretStore> store_;
    std::string account_;
};

TEST_P(DeviceVaultContract, EmptyKeyringLoadsNothingAndRemoves)
{
    const DeviceVault vault(*store_, account_);
    // Two layers: the outer one says whether reading worked, the inner one whether there was a
    // device. An empty keyring is a success without a device, and removing nothing succeeds too.
    const auto loaded = vault.load<PairedDevice>();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_TRUE(vault.remove());
}

TEST_P(DeviceVaultContract, SecondSaveReplacesTheFirstInPlace)
{
    const DeviceVault vault(*store_, account_);
    ASSERT_TRUE(vault.save(device("first", 1)));
    ASSERT_TRUE(vault.save(device("second", 2)));
    EXPECT_EQ(vault.load<PairedDevice>().value(), device("second", 2));
    // Shows that the second save did not add an item beside the first; loading alone might not
    // reveal a duplicate.
    EXPECT_EQ(items(account_), 1u);
    const auto attributes = store_->copyAttributes(DeviceVault::service, account_);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->front().label, "Tovrin paired device");
}

TEST_P(DeviceVaultContract, RemovedItemLoadsNothing)
{
    const DeviceVault vault(*store_, account_);
    ASSERT_TRUE(vault.save(device("phone", 3)));
    ASSERT_TRUE(vault.remove());
    EXPECT_EQ(vault.load<PairedDevice>().value(), std::nullopt);
    EXPECT_EQ(items(account_), 0u);
}

TEST_P(DeviceVaultContract, AccountsAreKeptApart)
{
    const DeviceVault one(*store_, account_);
    const DeviceVault other(*store_, account_ + "-other");
    ASSERT_TRUE(one.save(device("one", 1)));
    ASSERT_TRUE(other.save(device("other", 2)));
    EXPECT_EQ(one.load<PairedDevice>().value(), device("one", 1));
    EXPECT_EQ(other.load<PairedDevice>().value(), device("other", 2));
    ASSERT_TRUE(one.remove());
    // Removing one account must leave the other's item readable.
    EXPECT_EQ(other.load<PairedDevice>().value(), device("other", 2));
}

TEST_P(DeviceVaultContract, UnreadableItemFailsAndStaysAsItIs)
{
    const DeviceVault vault(*store_, account_);
    // Three ways to be unreadable: no JSON at all, JSON without a key, and a key that is not
    // Base64.
    for (const std::string& data : {std::string("not json"), std::string(R"({"server":"https://x","name":"n"})"),
                                   std::string(R"({"server":"https://x","name":"n","key":"%%%%"})")}) {
        (void)store_->remove(DeviceVault::service, account_);
        // Written past the vault, which would not produce such data. The item of the previous
        // round is removed first, so the account holds this one alone.
        ASSERT_TRUE(store_->add({std::string(DeviceVault::service), account_, "x"}, data));
        const auto loaded = vault.load<PairedDevice>();
        ASSERT_FALSE(loaded) << data;
        EXPECT_EQ(loaded.error().kind, VaultFailure::Kind::reading);
        // A failed load neither deletes nor rewrites the item.
        EXPECT_EQ(store_->copyData(DeviceVault::service, account_).value(), data);
    }
}

// The names replace the plain index in the test names, so a failure shows which store it belongs
// to.
INSTANTIATE_TEST_SUITE_P(Backends, DeviceVaultContract, ::testing::Values(Backend::libsecret, Backend::memory),
                         [](const auto& info) { return info.param == Backend::libsecret ? "Libsecret" : "InMemory"; });

TEST(DeviceVault, StoreFailuresAreStorage)
{
    InMemorySecretStore store;
    const DeviceVault vault(store, "paired-phone");
    // Saved while the store still works, so that there is something the failing calls could
    // damage.
    ASSERT_TRUE(vault.save(device("phone", 1)));
    store.setLocked(true);
    EXPECT_EQ(vault.load<PairedDevice>().error().kind, VaultFailure::Kind::storage);
    EXPECT_EQ(vault.save(device("phone", 2)).error().kind, VaultFailure::Kind::storage);
    EXPECT_EQ(vault.remove().error().kind, VaultFailure::Kind::storage);
    store.setLocked(false);
    // Still the device with fill 1: neither the refused save with fill 2 nor the refused removal
    // had any effect.
    EXPECT_EQ(vault.load<PairedDevice>().value(), device("phone", 1));
    for (const int status : {SecretStoreStatus::notAvailable, SecretStoreStatus::noDefaultCollection, SecretStoreStatus::param}) {
        store.failEveryCall(status);
        EXPECT_EQ(vault.load<PairedDevice>().error().kind, VaultFailure::Kind::storage) << status;
        EXPECT_EQ(vault.save(device("x", 3)).error().kind, VaultFailure::Kind::storage) << status;
        EXPECT_EQ(vault.remove().error().kind, VaultFailure::Kind::storage) << status;
    }
    // The store's message never carries the stored data.
    store.failEveryCall(std::nullopt);
    store.setLocked(true);
    // The key consists of bytes of value 3, and three such bytes are "AwMD" in Base64. Finding
    // that text in the message would mean that the key had leaked into it.
    EXPECT_EQ(vault.save(device("x", 3)).error().message.find("AwMD"), std::string::npos);
}

// The phone's side of pairing, down to the vault: nothing is stored unless
// every check passes.
tl::expected<void, std::string> pairFromCode(std::string_view code, const DeviceVault& vault, ReferenceDate now)
{
    // Each step returns at its first failure and the save comes last, so a refused code never
    // reaches the store.
    const auto invite = PairInvite::parse(code, now);
    if (!invite) return tl::unexpected(std::string(errorDescription(invite.error())));
    const auto own = crypto::X25519PrivateKey::generate();
    const auto paired = PairedDevice::make(*invite, invite->name, *own, invite->hostPublicKey);
    if (!paired) return tl::unexpected(paired.error().message);
    const auto saved = vault.save(*paired);
    if (!saved) return tl::unexpected(saved.error().message);
    return {};
}

TEST(DeviceVault, AttackedCodesStoreNothing)
{
    // A fixed moment, so the result does not depend on the day the test runs.
    const ReferenceDate now = ReferenceClock::fromSeconds(800000000);
    const auto host = *crypto::X25519PrivateKey::generate();
    const auto invite = *PairInvite::make(*RelayAddress::validate("https://relay.example.com"), "Mac", host, now);
    const std::string code = *invite.code();

    auto changed = code;
    // An 'A' becomes 'B' and anything else becomes 'A', so the character really changes whatever
    // the code holds there.
    changed[40] = changed[40] == 'A' ? 'B' : 'A';
    PairInvite http = invite;
    // Set on a copy after the invite was made, so the bad value travels inside a well-formed code
    // and has to be refused on the phone's side.
    http.server = "http://relay.example.com";
    PairInvite zeroKey = invite;
    zeroKey.hostPublicKey = Bytes(32, 0);

    const std::pair<const char*, std::string> attacks[] = {
        {"one Base64 character changed", changed},
        {"expired", code},  // parsed after its expiry below
        {"HTTP relay", *http.code()},
        {"all-zero host key", *zeroKey.code()},
    };
    for (const auto& [name, attack] : attacks) {
        // A new store for every attack, so a count of 0 speaks for that attack alone.
        InMemorySecretStore store;
        const DeviceVault vault(store, "paired-phone");
        // The exact moment of expiry is used, so an invite counts as expired at that moment and
        // not only after it.
        const auto when = std::string_view(name) == "expired" ? invite.expires : now;
        EXPECT_FALSE(pairFromCode(attack, vault, when)) << name;
        EXPECT_EQ(store.count(), 0u) << name;
    }
    InMemorySecretStore store;
    // The untouched code at the right time must pass; without this, a helper that refused
    // everything would satisfy the loop above.
    EXPECT_TRUE(pairFromCode(code, DeviceVault(store, "paired-phone"), now));
    EXPECT_EQ(store.count(), 1u);
}

// Locking the keyring would disturb the other tests sharing the private
// service, so the locked case runs in a child with a private service of its own.
TEST(DeviceVaultLocked, LockedKeyringIsStorage)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    const auto done = std::filesystem::temp_directory_path() / ("tovrin-vault-child-" + Uuid::random().uuidString());
    // The script is given this same program to run, with a filter that picks only the child test.
    std::vector<std::string> args = {std::string(TOVRIN_SOURCE_DIR) + "/scripts/with-secret-service",
                                     std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=DeviceVaultLocked.Child"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("TOVRIN_TEST_CHILD=vault-locked");
    env.push_back("TOVRIN_TEST_CHILD_DONE=" + done.string());
    // Holds pointers into the strings of `args` and `env`, so both lists must be complete first:
    // adding to them later could move the strings. Both arrays end with a null pointer, as
    // posix_spawn requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The exit status is not enough, since a child whose test was skipped also ends with 0. The
    // file is written only at the end of the child's test.
    EXPECT_TRUE(std::filesystem::exists(done)) << "the child did not reach its end";
    std::filesystem::remove(done);
}

TEST(DeviceVaultLocked, Child)
{
    const char* role = std::getenv("TOVRIN_TEST_CHILD");
    // In an ordinary run of the whole program the variable is not set, and the test steps aside
    // without locking the shared keyring.
    if (role == nullptr || std::string(role) != "vault-locked") GTEST_SKIP() << "runs only as a child";
    LibsecretStore store;
    const DeviceVault vault(store, "paired-phone");
    // Saved before locking, so the calls below fail because of the lock and not for want of an
    // item.
    ASSERT_TRUE(vault.save(device("phone", 1)));

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    // Frees only the list's own nodes; the collection is still held and is released further down.
    g_list_free(objects);

    EXPECT_EQ(vault.load<PairedDevice>().error().kind, VaultFailure::Kind::storage);
    EXPECT_EQ(vault.save(device("phone", 2)).error().kind, VaultFailure::Kind::storage);
    EXPECT_EQ(vault.remove().error().kind, VaultFailure::Kind::storage);

    g_object_unref(collection);
    g_object_unref(service);
    // A failed EXPECT does not end the test, so failures are looked up here, while a failed ASSERT
    // returns before this line. Either way the parent finds no file.
    if (!HasFailure()) std::ofstream(std::getenv("TOVRIN_TEST_CHILD_DONE")) << "done\n";
}

}  // namespace
}  // namespace tovrin
