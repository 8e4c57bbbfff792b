// The secret store against a real Secret Service. These tests write to the
// Secret Service, so they run only inside scripts/with-secret-service, which
// starts a private bus and a throwaway keyring; anywhere else they skip and
// the user's own keyring is never touched.
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/Needs.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinModel/Uuid.hpp"
#include "TovrinModel/WiFiPasswordStore.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"

// Runs one set of checks on two secret store implementations, then puts the libsecret store into
// two failing environments. The fixture picks the store from the test parameter and clears its two
// service names afterwards. The locked-keyring and missing-bus cases need an environment of their
// own, so a parent test starts this same binary again with a filter naming one child test. The
// child knows its role from an environment variable and writes a marker file once its checks pass.
// The parent requires both exit status 0 and that marker.
extern char** environ;

namespace tovrin {
namespace {

namespace S = SecretStoreStatus;

// The same contract for the libsecret store and the in-memory one, so the
// in-memory store the other tests use behaves like the real thing.
enum class Backend { libsecret, memory };

// googletest finds this by argument-dependent lookup and uses it to show the parameter in its
// output, so it must stay in the enum's namespace.
void PrintTo(Backend backend, std::ostream* os) { *os << (backend == Backend::libsecret ? "libsecret" : "in-memory"); }

class SecretStoreContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::libsecret) {
            TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
            store = std::make_shared<LibsecretStore>();
        } else {
            store = std::make_shared<InMemorySecretStore>();
        }
    }

    void TearDown() override {
        // A skip in SetUp still leads here, with no store made.
        if (!store) return;
        // Each test has its own service name; leave nothing behind.
        for (const auto& service : {service1, service2}) {
            // A service with no items answers an error rather than an empty list, so this branch
            // is passed over when the test removed its own items.
            if (auto items = store->copyAttributes(service, std::nullopt)) {
                for (const auto& item : *items) (void)store->remove(service, item.account);
            }
        }
    }

    std::shared_ptr<SecretStore> store;
    // googletest builds a new fixture for each test, so these initialisers give each one fresh
    // names even though the libsecret tests share a keyring.
    const std::string service1 = "com.tovrin.tests." + Uuid::random().uuidString();
    const std::string service2 = "com.tovrin.tests." + Uuid::random().uuidString();
};

TEST_P(SecretStoreContract, AddCopyUpdateRemove) {
    EXPECT_TRUE(store->canKeep()) << "an unlocked default keyring keeps items";
    ASSERT_TRUE(store->add({service1, "486f6d65", "Tovrin Wi-Fi \u00B7 Home"}, "first"));
    EXPECT_EQ(store->copyData(service1, "486f6d65").value(), "first");
    // Service and account alone identify an item: a different label does not make it a new one,
    // and the refused add must leave the first secret as it was.
    EXPECT_EQ(store->add({service1, "486f6d65", "other label"}, "second").error().status, S::duplicateItem);
    EXPECT_EQ(store->copyData(service1, "486f6d65").value(), "first");

    ASSERT_TRUE(store->update(service1, "486f6d65", "second"));
    EXPECT_EQ(store->copyData(service1, "486f6d65").value(), "second");
    // An update replaces the secret only; the label given to add stays.
    EXPECT_EQ(store->copyAttributes(service1, std::string_view("486f6d65")).value(),
              (std::vector<SecretStore::Attributes>{{service1, "486f6d65", "Tovrin Wi-Fi \u00B7 Home"}}));

    ASSERT_TRUE(store->remove(service1, "486f6d65"));
    EXPECT_EQ(store->copyData(service1, "486f6d65").error().status, S::itemNotFound);
    EXPECT_EQ(store->remove(service1, "486f6d65").error().status, S::itemNotFound);
    EXPECT_EQ(store->update(service1, "486f6d65", "x").error().status, S::itemNotFound);
    EXPECT_EQ(store->copyAttributes(service1, std::nullopt).error().status, S::itemNotFound);
}

TEST_P(SecretStoreContract, AttributesOfOneServiceOnly) {
    ASSERT_TRUE(store->add({service1, "61", "a"}, "1"));
    ASSERT_TRUE(store->add({service1, "62", "b"}, "2"));
    ASSERT_TRUE(store->add({service2, "63", "c"}, "3"));
    auto items = store->copyAttributes(service1, std::nullopt).value();
    // The contract promises no order for the listing, so it is sorted before the comparison.
    std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.account < y.account; });
    EXPECT_EQ(items, (std::vector<SecretStore::Attributes>{{service1, "61", "a"}, {service1, "62", "b"}}));
    // Account 63 exists, but under the other service, so a lookup must match both.
    EXPECT_EQ(store->copyAttributes(service1, std::string_view("63")).error().status, S::itemNotFound);
}

// The Secret Service's texts are UTF-8 strings, which end at a NUL: both stores refuse one.
TEST_P(SecretStoreContract, TextsThatAreNotStringsAreRefused) {
    // The explicit lengths matter: without the 3, the first string would end at its NUL and become
    // a plain "a". The byte ff cannot occur in UTF-8.
    for (const std::string& label : {std::string("a\0b", 3), std::string("a\xff", 2)}) {
        EXPECT_EQ(store->add({service1, "6162", label}, "pw").error().status, S::param);
    }
    // A refused add must not leave a half-made item behind.
    EXPECT_EQ(store->copyAttributes(service1, "6162").error().status, S::itemNotFound);
}

TEST_P(SecretStoreContract, DataIsKeptByteForByte) {
    // Nine bytes that no text handling would pass unchanged: a NUL, ff, then c3, which opens a
    // two-byte UTF-8 sequence that 28 does not continue.
    const std::string bytes("\x00\xff\xc3\x28 pass", 9);
    ASSERT_TRUE(store->add({service1, "00ff", "bytes"}, bytes));
    EXPECT_EQ(store->copyData(service1, "00ff").value(), bytes);
}

TEST_P(SecretStoreContract, WiFiPasswordsThroughTheStore) {
    const WiFiPasswordStore passwords(service1, store);
    // A network without a password is a successful read holding nullopt, not an error.
    EXPECT_EQ(passwords.read("Home").value(), std::nullopt);
    ASSERT_TRUE(passwords.save("hunter2", "Home"));
    // Saving again for the same name replaces the password; the listing below must still show a
    // single item. Its account is the name's bytes in hex: H, o, m, e give 48 6f 6d 65.
    ASSERT_TRUE(passwords.save("correct horse", "Home"));
    EXPECT_EQ(passwords.read("Home").value(), "correct horse");
    EXPECT_TRUE(passwords.contains("Home").value());
    EXPECT_EQ(store->copyAttributes(service1, std::nullopt).value(),
              (std::vector<SecretStore::Attributes>{{service1, "486f6d65", "Tovrin Wi-Fi \u00B7 Home"}}));

    const std::string raw("Caf\xe9", 4);  // Latin-1, not UTF-8
    ASSERT_TRUE(passwords.save("pw", raw));
    EXPECT_EQ(passwords.read(raw).value(), "pw");
    EXPECT_EQ(passwords.missingPasswords({"Home", raw, "Office", "Lab"}).value(),
              (std::set<std::string>{"Lab", "Office"}));
    // A name holding a NUL: the account keeps its bytes, the label shows it.
    const std::string nul("Caf\0e", 5);
    const auto saved = passwords.save("pw0", nul);
    ASSERT_TRUE(saved) << saved.error().status << " " << saved.error().message;
    EXPECT_EQ(passwords.read(nul).value(), "pw0");
    // Were the name cut at its NUL, "Caf" would find the password just saved for the five-byte
    // name.
    EXPECT_EQ(passwords.read("Caf").value(), std::nullopt);
    // The bytes 43 61 66 00 65, with the NUL kept as 00.
    const auto items = store->copyAttributes(service1, std::string("4361660065")).value();
    EXPECT_EQ(items, (std::vector<SecretStore::Attributes>{{service1, "4361660065", "Tovrin Wi-Fi \u00B7 Caf\u2400e"}}));
    ASSERT_TRUE(passwords.remove(nul));

    // Put in through the store itself, so that read meets bytes that are not UTF-8 and has to
    // report that instead of returning them.
    ASSERT_TRUE(store->add({service1, WiFiPasswordStore::account("Bad"), "x"}, std::string("\xc3\x28", 2)));
    EXPECT_EQ(passwords.read("Bad").error().status, S::decode);

    ASSERT_TRUE(passwords.remove("Home"));
    // Removing an absent password succeeds here, unlike the store's own remove, which answers
    // itemNotFound.
    EXPECT_TRUE(passwords.remove("Home"));
    EXPECT_FALSE(passwords.contains("Home").value());
}

INSTANTIATE_TEST_SUITE_P(Backends, SecretStoreContract, ::testing::Values(Backend::libsecret, Backend::memory),
                         [](const auto& info) { return info.param == Backend::libsecret ? "Libsecret" : "InMemory"; });

// Runs one test of this binary in a child process with extra environment
// entries; answers its exit status and whether it got to its end.
struct ChildRun {
    // Stays -1 when the child could not be started or was ended by a signal.
    int status = -1;
    // An exit status of 0 is not enough: googletest also exits with 0 when the chosen test skipped
    // or the filter matched nothing.
    bool finished = false;
};

// Blocks until the child exits. With an empty launcher the test binary is run directly; otherwise
// the launcher is the program and receives the binary and its filter as arguments.
ChildRun runChild(const std::string& test, std::vector<std::string> launcher,
                  const std::vector<std::string>& extraEnvironment) {
    const auto done = std::filesystem::temp_directory_path() / ("tovrin-child-" + Uuid::random().uuidString());
    std::vector<std::string> args = std::move(launcher);
    // Resolved here, in the parent: passed on as it is, the link would name whichever process
    // opened it, such as the launcher's interpreter.
    args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    args.push_back("--gtest_filter=" + test);
    std::vector<std::string> env;
    // Compares names up to and including the "=", so TOVRIN_TEST_CHILD does not match
    // TOVRIN_TEST_CHILD_DONE. Inherited entries that match are dropped, since with two entries of
    // one name the child might read the old value.
    const auto overridden = [&](std::string_view entry) {
        return std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](const std::string& e) {
            return entry.substr(0, entry.find('=') + 1) == std::string_view(e).substr(0, e.find('=') + 1);
        });
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!overridden(*e)) env.emplace_back(*e);
    }
    for (const auto& e : extraEnvironment) env.push_back(e);
    env.push_back("TOVRIN_TEST_CHILD_DONE=" + done.string());
    // These hold pointers into the strings of args and env, so neither vector may change from here
    // until the spawn. Both arrays must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ChildRun run;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Looked up only after the wait, when the child can no longer be about to write it.
    run.finished = std::filesystem::exists(done);
    std::filesystem::remove(done);
    return run;
}

void markChildDone() {
    if (const char* done = std::getenv("TOVRIN_TEST_CHILD_DONE")) std::ofstream(done) << "done\n";
}

bool isChild(const char* role) {
    const char* r = std::getenv("TOVRIN_TEST_CHILD");
    return r != nullptr && std::string(r) == role;
}

// Locking the keyring would disturb the other tests sharing the private
// service, so the locked case runs in a child with a private service of its
// own.
TEST(LibsecretStoreLocked, FailsWithoutPromptingWhenTheKeyringIsLocked) {
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    const auto run = runChild("LibsecretStoreLocked.Child",
                              {std::string(TOVRIN_SOURCE_DIR) + "/scripts/with-secret-service"},
                              {"TOVRIN_TEST_CHILD=locked"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.finished);
}

// A full run of the binary selects this test too, and there it skips.
TEST(LibsecretStoreLocked, Child) {
    if (!isChild("locked")) GTEST_SKIP() << "runs only as the child of FailsWithoutPromptingWhenTheKeyringIsLocked";
    auto store = std::make_shared<LibsecretStore>();
    const WiFiPasswordStore passwords("com.tovrin.tests.locked", store);
    // Saved before the lock, so that the checks below have an existing item to be refused.
    ASSERT_TRUE(passwords.save("pw", "Home"));

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    // The list takes no reference of its own: g_list_free releases just its nodes, and the
    // collection is still unreferenced separately at the end.
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    g_list_free(objects);

    const int promptsBefore = LibsecretStore::refusedPrompts();
    // Attributes stay readable while the keyring is locked, so contains and missingPasswords still
    // answer; reading or changing a secret does not work.
    EXPECT_TRUE(passwords.contains("Home").value());
    EXPECT_EQ(passwords.read("Home").error().status, S::interactionNotAllowed);
    EXPECT_EQ(passwords.save("new", "Home").error().status, S::interactionNotAllowed);
    // "Office" has no item yet, so this covers creating one, where the save above covers replacing
    // one.
    EXPECT_EQ(passwords.save("new", "Office").error().status, S::interactionNotAllowed);
    EXPECT_EQ(passwords.remove("Home").error().status, S::interactionNotAllowed);
    EXPECT_EQ(passwords.missingPasswords({"Home", "Office"}).value(), (std::set<std::string>{"Office"}));
    // Every refusal came from checking the lock first: no prompt was even asked for.
    EXPECT_EQ(LibsecretStore::refusedPrompts(), promptsBefore);

    g_object_unref(collection);
    g_object_unref(service);
    // A failed EXPECT lets the test run on to this point, so failures are checked before the
    // marker is written.
    if (!HasFailure()) markChildDone();
}

// Needs no Secret Service: the bus address given to the child replaces any inherited one and names
// a socket path that does not exist.
TEST(LibsecretStoreUnreachable, AnswersNotAvailableWithoutABus) {
    const auto run = runChild("LibsecretStoreUnreachable.Child", {},
                              {"TOVRIN_TEST_CHILD=nobus", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tovrin-bus"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.finished);
}

TEST(LibsecretStoreUnreachable, Child) {
    if (!isChild("nobus")) GTEST_SKIP() << "runs only as the child of AnswersNotAvailableWithoutABus";
    LibsecretStore store;
    EXPECT_EQ(store.copyData("com.tovrin.tests", "61").error().status, S::notAvailable);
    EXPECT_EQ(store.add({"com.tovrin.tests", "61", "a"}, "x").error().status, S::notAvailable);
    EXPECT_EQ(store.canKeep().error().status, S::notAvailable);
    // The failure must come through as an error; a set holding "a" would wrongly say that the
    // password is known to be missing.
    EXPECT_EQ(WiFiPasswordStore("com.tovrin.tests", std::make_shared<LibsecretStore>())
                  .missingPasswords({"a"})
                  .error()
                  .status,
              S::notAvailable);
    if (!HasFailure()) markChildDone();
}

}  // namespace
}  // namespace tovrin
