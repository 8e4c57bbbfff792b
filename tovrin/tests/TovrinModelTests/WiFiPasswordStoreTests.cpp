/*
 * Exercises saving, reading and removing Wi-Fi passwords over an in-memory secret store, together
 * with the error sentences and the lookup of passwords that NetworkManager holds. The password
 * store turns an SSID into an account name and passes the work to the secret store, whose statuses
 * come back to the caller. Tests therefore work from both sides: through the password store, and
 * directly on the secret store to plant items, count them, lock it or make it fail. The
 * NetworkManager lookup is separate and takes its answers from a callback.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinModel/WiFiPasswordStore.hpp"
#include "TovrinModel/WiFiSavedPassword.hpp"

namespace tovrin {
namespace {

namespace S = SecretStoreStatus;

// GoogleTest builds a new fixture for each test, so no item or injected failure carries over.
// `keychain` must stay declared before `store`, because members are initialized in declaration
// order and `store` is built from it.
class WiFiPasswordStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemorySecretStore> keychain = std::make_shared<InMemorySecretStore>();
    WiFiPasswordStore store{"com.tovrin.test.wifi", keychain};
};

TEST(WiFiPasswordStoreItems, AccountIsTheLowerCaseHexOfTheSsidBytes) {
    // Two hex digits per byte: H, o, m, e are 48, 6f, 6d, 65. Changing this form would leave items
    // saved earlier under accounts that are no longer looked up.
    EXPECT_EQ(WiFiPasswordStore::account("Home"), "486f6d65");
    // The explicit length is needed: built from the bare literal, the string would end at the
    // leading NUL and be empty.
    EXPECT_EQ(WiFiPasswordStore::account(std::string("\x00\xff", 2)), "00ff");
    EXPECT_EQ(WiFiPasswordStore::account("Caf\u00E9"), "436166c3a9");
    EXPECT_EQ(WiFiPasswordStore::account(""), "");
    EXPECT_EQ(WiFiPasswordStore::label("Home"), "Tovrin Wi-Fi \u00B7 Home");
    // Unlike the account, the label loses information: a byte that is not valid UTF-8 becomes
    // U+FFFD, so two SSIDs can share a label and it cannot serve as a key.
    EXPECT_EQ(WiFiPasswordStore::label("a\xff"), "Tovrin Wi-Fi \u00B7 a\uFFFD");
    // The label is only shown, and a keyring refuses a NUL in it: the byte is shown.
    EXPECT_EQ(WiFiPasswordStore::label(std::string("\0Caf\0\0e\xff", 8)), "Tovrin Wi-Fi \u00B7 \u2400Caf\u2400\u2400e\uFFFD");
}

TEST_F(WiFiPasswordStoreTest, SaveReadContainsRemove) {
    // Having no password is a successful result holding nullopt, not an error, so callers can tell
    // it from a store that failed.
    EXPECT_EQ(store.read("Home").value(), std::nullopt);
    EXPECT_FALSE(store.contains("Home").value());
    ASSERT_TRUE(store.save("hunter2", "Home"));
    EXPECT_TRUE(store.contains("Home").value());
    EXPECT_EQ(store.read("Home").value(), "hunter2");

    // Saving again replaces the item under the same account; the count of 1 below shows that no
    // second item was added.
    ASSERT_TRUE(store.save("correct horse", "Home"));
    EXPECT_EQ(store.read("Home").value(), "correct horse");
    EXPECT_EQ(keychain->count(), 1u);
    // Passing nullopt as the account lists the items of the whole service, which shows exactly
    // what was written: service, hex account and readable label.
    const auto items = keychain->copyAttributes("com.tovrin.test.wifi", std::nullopt).value();
    EXPECT_EQ(items, (std::vector<SecretStore::Attributes>{
                         {"com.tovrin.test.wifi", "486f6d65", "Tovrin Wi-Fi \u00B7 Home"}}));

    ASSERT_TRUE(store.remove("Home"));
    EXPECT_FALSE(store.contains("Home").value());
    EXPECT_TRUE(store.remove("Home"));  // never saved: still done
}

TEST_F(WiFiPasswordStoreTest, SsidsThatAreNotUtf8KeepOneAccount) {
    // Not UTF-8, and holding NULs (802.11 allows any bytes; NetworkManager keeps them).
    for (const std::string& raw : {std::string("Net\xff\xfe", 5), std::string("Caf\0e", 5), std::string("\0", 1)}) {
        // The set holds invalid UTF-8, a NUL in the middle and a lone NUL. Each must survive the
        // trip to an account and back without being cut or replaced.
        const auto saved = store.save("pw", raw);
        ASSERT_TRUE(saved) << saved.error().status;
        EXPECT_EQ(store.read(raw).value(), "pw");
        // The names come back as the caller gave them, not as accounts, so the raw bytes must
        // still match.
        EXPECT_EQ(store.missingPasswords({raw, "Other"}).value(), (std::set<std::string>{"Other"}));
        EXPECT_TRUE(store.contains(raw).value());
        // A longer name with the same beginning must not match, as it would if the comparison
        // stopped at a NUL.
        EXPECT_FALSE(store.contains(raw + "x").value());
    }
}

TEST_F(WiFiPasswordStoreTest, EmptyInputsAreRefusedAndChangeNothing) {
    // An existing password is needed first, to show that a refused save neither clears nor
    // replaces it.
    ASSERT_TRUE(store.save("old", "Home"));
    EXPECT_EQ(store.save("", "Home").error().status, S::param);
    EXPECT_EQ(store.save("pw", "").error().status, S::param);
    EXPECT_EQ(store.read("Home").value(), "old");
    EXPECT_EQ(keychain->count(), 1u);
}

TEST_F(WiFiPasswordStoreTest, DataThatIsNotANonEmptyTextFailsToDecode) {
    // The byte c3 opens a two-byte UTF-8 sequence that 28 cannot continue. Both values are planted
    // through `keychain`, since `store.save` refuses an empty password.
    for (const std::string& data : {std::string("\xc3\x28", 2), std::string()}) {
        // The data length makes the names "net2" and "net0", so the second item does not meet the
        // first.
        const std::string ssid = "net" + std::to_string(data.size());
        ASSERT_TRUE(keychain->add({store.service(), WiFiPasswordStore::account(ssid), "x"}, data));
        EXPECT_EQ(store.read(ssid).error().status, S::decode);
    }
}

TEST_F(WiFiPasswordStoreTest, MissingPasswordsInOneQuery) {
    EXPECT_EQ(store.missingPasswords({}).value(), std::set<std::string>{});
    EXPECT_EQ(store.missingPasswords({"A", "B", "C"}).value(), (std::set<std::string>{"A", "B", "C"}));
    ASSERT_TRUE(store.save("pw", "B"));
    // Same account, different service: it must not count as a password for "A", which stays in the
    // missing set below.
    ASSERT_TRUE(keychain->add({"another.service", WiFiPasswordStore::account("A"), "x"}, "pw"));
    EXPECT_EQ(store.missingPasswords({"A", "B", "C"}).value(), (std::set<std::string>{"A", "C"}));
    // An empty set never reaches the store, even a failing one.
    keychain->failEveryCall(S::notAvailable);
    EXPECT_TRUE(store.missingPasswords({}).has_value());
}

TEST_F(WiFiPasswordStoreTest, OtherStatusesReachTheCallerUnchanged) {
    ASSERT_TRUE(store.save("pw", "Home"));
    // The failure stays in force for each later call until it is cleared with nullopt, so one
    // setting covers all five operations.
    keychain->failEveryCall(S::notAvailable);
    EXPECT_EQ(store.contains("Home").error().status, S::notAvailable);
    EXPECT_EQ(store.read("Home").error().status, S::notAvailable);
    EXPECT_EQ(store.save("pw", "Home").error().status, S::notAvailable);
    EXPECT_EQ(store.remove("Home").error().status, S::notAvailable);
    EXPECT_EQ(store.missingPasswords({"Home"}).error().status, S::notAvailable);
    keychain->failEveryCall(std::nullopt);

    // A locked store answers without asking anyone.
    keychain->setLocked(true);
    // Only the secret itself is out of reach while locked. Whether an item exists can still be
    // told, so `contains` and `missingPasswords` succeed, whereas `read` and both saves, over an
    // old item and for a new one, fail.
    EXPECT_TRUE(store.contains("Home").value());
    EXPECT_EQ(store.read("Home").error().status, S::interactionNotAllowed);
    EXPECT_EQ(store.save("new", "Home").error().status, S::interactionNotAllowed);
    EXPECT_EQ(store.save("new", "Other").error().status, S::interactionNotAllowed);
    EXPECT_EQ(store.missingPasswords({"Home", "Other"}).value(), (std::set<std::string>{"Other"}));
    keychain->setLocked(false);
    // The original value also proves that the save refused while locked wrote nothing.
    EXPECT_EQ(store.read("Home").value(), "pw");
}

TEST(SecretStoreError, DescriptionIsASentenceAndTheStoresOwnWords) {
    // A status picks the sentence, and a non-empty message from the store follows it in
    // parentheses. Rows that name no source get the secret store wording. With `networkSettings`,
    // a missing default collection has no sentence of its own and falls back to the general one.
    const struct {
        SecretStoreError error;
        const char* expected;
    } cases[] = {
        {{S::itemNotFound, ""}, "No saved password was found."},
        {{S::interactionNotAllowed, "Cannot get secret of a locked object"},
         "The keyring is locked or did not permit access. Unlock it and try again. "
         "(Cannot get secret of a locked object)"},
        {{S::notAvailable, "The name org.freedesktop.secrets was not provided by any .service files"},
         "The secret store is not running or did not answer. "
         "(The name org.freedesktop.secrets was not provided by any .service files)"},
        {{S::noDefaultCollection, ""},
         "The secret store has no keyring to keep passwords in. Set one up (for example in Passwords and Keys) and try "
         "again."},
        {{S::param, ""}, "The network name or the password is empty."},
        {{S::internalComponent, "No such method 'SearchItems'"},
         "The operation couldn't be completed. (No such method 'SearchItems')"},
        {{S::decode, ""}, "The operation couldn't be completed."},
        // NetworkManager's answers to an import name NetworkManager, never the store.
        {{S::notAvailable, "", SecretSource::networkSettings}, "NetworkManager is not running or did not answer."},
        {{S::interactionNotAllowed, "", SecretSource::networkSettings},
         "NetworkManager did not permit reading the password it saved for this network."},
        {{S::itemNotFound, "", SecretSource::networkSettings}, "No saved password was found."},
        {{S::noDefaultCollection, "", SecretSource::networkSettings}, "The operation couldn't be completed."},
    };
    for (const auto& c : cases) {
        const std::string text = c.error.description();
        EXPECT_EQ(text, c.expected) << c.error.status;
        // No other platform's status number.
        EXPECT_EQ(text.find("status"), std::string::npos) << text;
        // The numeric status must not leak into the text the user reads.
        EXPECT_EQ(text.find(std::to_string(c.error.status)), std::string::npos) << text;
    }
}

TEST(WiFiSavedPassword, SystemDomainFirstThenUser) {
    using Answer = std::pair<int, std::optional<std::string>>;
    // The user domain is asked only if the system one reports `itemNotFound`, or succeeds with an
    // empty or absent password. Any other system failure ends the search, so -25293 is returned
    // although the user domain has "usr". A success without a password in the user domain becomes
    // `itemNotFound`, so a successful result holds a non-empty password.
    const struct {
        const char* name;
        Answer system;
        Answer user;
        SecretStoreResult<std::string> expected;
        bool asksUser;
    } cases[] = {
        {"system has it", {0, "sys"}, {0, "usr"}, std::string("sys"), false},
        {"system empty, user has it", {0, ""}, {0, "usr"}, std::string("usr"), true},
        {"system none, user has it", {0, std::nullopt}, {0, "usr"}, std::string("usr"), true},
        {"system not found, user has it", {S::itemNotFound, std::nullopt}, {0, "usr"}, std::string("usr"), true},
        {"neither", {S::itemNotFound, std::nullopt}, {S::itemNotFound, std::nullopt}, secretStoreFailure(S::itemNotFound),
         true},
        {"user success without password", {S::itemNotFound, std::nullopt}, {0, ""}, secretStoreFailure(S::itemNotFound),
         true},
        {"user fails otherwise", {S::itemNotFound, std::nullopt}, {S::interactionNotAllowed, std::nullopt},
         secretStoreFailure(S::interactionNotAllowed), true},
        {"system denies", {-25293, std::nullopt}, {0, "usr"}, secretStoreFailure(-25293), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SavedPasswordDomain> asked;
        // The callback stands for NetworkManager and records each domain asked. The size check
        // below thus catches a needless second query, which the result alone would not reveal.
        const auto result = WiFiSavedPassword::find("Home", [&](SavedPasswordDomain domain, std::string_view ssid) {
            EXPECT_EQ(ssid, "Home");
            asked.push_back(domain);
            return domain == SavedPasswordDomain::system ? c.system : c.user;
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(asked.size(), c.asksUser ? 2u : 1u);
        // What failed here is NetworkManager, whatever the status.
        if (!result) {
            EXPECT_EQ(result.error().source, SecretSource::networkSettings);
        }
    }
}

}  // namespace
}  // namespace tovrin
