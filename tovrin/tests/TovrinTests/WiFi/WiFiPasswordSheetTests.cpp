// The password sheet against a real Secret Service (the private one of
// scripts/with-secret-service; elsewhere these tests skip, and the user's
// own keyring is never touched) and python-dbusmock's NetworkManager (the
// radio's wifi_world.py) on a private bus: what it shows on opening, Save,
// Import, Forget, the failures, and the bound of every wait. Also the
// workspace window presenting it, and Retry after a failed join.

#include "WidgetTesting.hpp"

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"
#include "NetworkManagerWorld.hpp"
#include "Tovrin/WiFi/ConnectionOverview.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/Uuid.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/FakeWiFiRadio.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"
#include "TovrinPlatform/NetworkManagerRadio.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// Drives the password sheet through its own widgets and judges it by three things: the text it
// shows, the reports it makes to its presenter, and what the keyring holds afterwards. A fixture
// opens one sheet at a time over a real store and a mocked NetworkManager, and a second fixture
// adds the engine and the workspace on top. Tests that lock, stop or do without the keyring start
// this binary again as a child with a Secret Service of its own, and accept the run only if the
// child also left a marker file.
extern char** environ;

namespace tovrin {
namespace {

using namespace std::chrono_literals;

const QString nm = testing::networkManager;
using testing::eventually;
bool privateSecretService() { return testing::missingPrivateSecretService().empty(); }

// The import of the radio, counting the ones still running; the radio lives
// in the frame until each ends.
QCoro::Task<SecretStoreResult<std::string>> countedImport(std::shared_ptr<WiFiRadio> radio, std::string ssid,
                                                       std::shared_ptr<int> running)
{
    // A QCoro task starts running when it is called, so the count is already up when the sheet
    // gets its task back. The parameters are taken by value because the frame can outlive the
    // caller's arguments.
    ++*running;
    auto found = co_await radio->importSystemPassword(std::move(ssid));
    // Reached for a found password and for an error alike, since both come back as a result. An
    // exception out of the await would skip it, and TearDown would then wait for a count that
    // never falls.
    --*running;
    co_return found;
}

// The detail is left empty, so this is the bare sentence for a status. Tests that expect a detail
// append it themselves in parentheses, as in " (the default collection is locked)".
std::string described(int status) { return SecretStoreError{status, ""}.description(); }

// The length is passed explicitly, so a NUL byte inside a name does not end it early.
QByteArray ssidBytes(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// The libsecret store, counting the writes that reach it.
class CountingStore final : public SecretStore {
public:
    std::shared_ptr<SecretStore> inner = std::make_shared<LibsecretStore>();
    // Atomic, so that a write made on another thread than the test's is counted without a race.
    std::atomic<int> writes{0};

    SecretStoreResult<void> add(const Attributes& attributes, std::string_view data) override
    {
        // Counted before the call, so an attempt that the keyring refuses counts too. A save that
        // tried an add and then an update would count as two.
        ++writes;
        return inner->add(attributes, data);
    }
    SecretStoreResult<void> update(std::string_view service, std::string_view account, std::string_view data) override
    {
        ++writes;
        return inner->update(service, account, data);
    }
    SecretStoreResult<std::string> copyData(std::string_view service, std::string_view account) override
    {
        return inner->copyData(service, account);
    }
    SecretStoreResult<std::vector<Attributes>> copyAttributes(std::string_view service,
                                                          std::optional<std::string_view> account) override
    {
        return inner->copyAttributes(service, account);
    }
    // Not counted: removing a password leaves the number of writes as it was.
    SecretStoreResult<void> remove(std::string_view service, std::string_view account) override
    {
        return inner->remove(service, account);
    }
};

// Holds what a sheet needs and what it leaves behind. SetUp builds the radio, open() shows a sheet
// over it, the finders reach its widgets by object name, and TearDown removes what was stored
// under the test's network name.
class PasswordSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, so that a skipped test starts no bus. The radio then stays null, and gtest
        // still calls TearDown.
        TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
        ASSERT_TRUE(testing::startWiFiWorld(bus)) << bus.failure();
        // The radio gets the same password store as the sheet, so a password saved in one is the
        // password the other reads.
        radio = std::make_shared<WiFiRadio>(WiFiRadio::Facilities{
            std::make_shared<NetworkManagerRadio>(bus.connection(), std::make_shared<CapturingSystemLog>()), passwords,
            std::make_shared<FakePowerSource>()});
    }

    void TearDown() override
    {
        // Does nothing when no sheet was opened or when it is already gone: the QPointer is null
        // in both cases.
        delete sheet;
        // Asked again because TearDown also runs after a skip. Without this check the remove below
        // would go to the user's own keyring.
        if (privateSecretService()) {
            (void)passwords->remove(ssid);
            // No import may outlive the bus it waits on.
            EXPECT_TRUE(eventually([this] { return *importsRunning == 0; }));
        }
    }

    WiFiPasswordEditor::Services services(std::chrono::milliseconds limit = WiFiPasswordEditor::defaultLimit)
    {
        // The importer keeps its own shares of the radio and the counter, not a pointer to the
        // fixture. It copies the radio as it is now, so SetUp must have created it before this is
        // called.
        return {passwords,
                [radio = radio, running = importsRunning](std::string network) {
                    return countedImport(radio, std::move(network), running);
                },
                limit};
    }

    // Opens the sheet and waits for its check.
    void open(std::chrono::milliseconds limit = WiFiPasswordEditor::defaultLimit)
    {
        // Overwrites the pointer without deleting the sheet it held, so a test that opens a second
        // sheet must delete the first.
        sheet = new WiFiPasswordEditor(ssid, [this](bool saved) { changes.push_back(saved); }, services(limit));
        sheet->show();
        // What the sheet says about a saved password counts only after its check has ended. A
        // failure here returns from open() alone; the test's body goes on.
        ASSERT_TRUE(eventually([this] { return !sheet->checking(); }));
    }

    // Gives null for an unknown object name, and the tests use the result unchecked, so renaming a
    // widget in the sheet means renaming it here as well.
    QPushButton* button(const char* name) { return sheet->findChild<QPushButton*>(name); }
    QLineEdit* field() { return sheet->findChild<QLineEdit*>("passwordSheet.password"); }
    QLabel* message() { return sheet->findChild<QLabel*>("passwordSheet.message"); }
    // Asks for the widget's own hidden flag, not isVisible(), which would also be false whenever
    // the sheet around it is closed.
    bool shown(const char* name) { return !sheet->findChild<QWidget*>(name)->isHidden(); }

    // Reads the keyring directly, past the sheet. An empty optional means that no password is
    // saved, while an error means that the keyring could not be read.
    SecretStoreResult<std::optional<std::string>> stored() const { return passwords->read(ssid); }

    // Declared before the radio, which uses its connection: members are destroyed in reverse
    // order, so the bus goes after the fixture's share of the radio.
    testing::PrivateSystemBus bus;
    // Must stand before passwords, whose initialiser takes it.
    std::shared_ptr<CountingStore> keychain = std::make_shared<CountingStore>();
    std::shared_ptr<WiFiPasswordStore> passwords =
        std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), keychain);
    std::shared_ptr<WiFiRadio> radio;
    // Shared with every running import, so that a frame still waiting has a valid counter to
    // lower.
    std::shared_ptr<int> importsRunning = std::make_shared<int>(0);
    // Networks of their own: the private keyring is shared by parallel tests.
    std::string ssid = "Net " + Uuid::random().uuidString().substr(0, 8);
    // Turns null when the sheet is deleted by anyone, a test or the window that presents it, so
    // TearDown cannot delete it twice.
    QPointer<WiFiPasswordEditor> sheet;
    // One entry for each report to the presenter: true after a save or an import, false after a
    // forget. Empty means that the sheet reported nothing.
    std::vector<bool> changes;
};

// Two sheets for the same network, the first with nothing stored and the second after a password
// was saved past the sheet. Only a sheet that asks the store on opening can tell them apart.
TEST_F(PasswordSheetTest, OpensShowingWhetherAPasswordIsSaved)
{
    open();
    EXPECT_FALSE(sheet->saved());
    EXPECT_FALSE(shown("passwordSheet.saved"));
    EXPECT_EQ(sheet->findChild<QLabel*>("passwordSheet.ssid")->text().toStdString(), ssid);
    EXPECT_EQ(sheet->width(), WiFiPasswordEditor::sheetWidth);
    delete sheet;

    ASSERT_TRUE(passwords->save("kept", ssid));
    open();
    EXPECT_TRUE(sheet->saved());
    EXPECT_TRUE(shown("passwordSheet.saved"));
    EXPECT_TRUE(shown("passwordSheet.forget"));
    EXPECT_FALSE(sheet->message());
}

// Follows one save from the empty field to the closed sheet, with a second click and a dismissal
// tried while it runs.
TEST_F(PasswordSheetTest, SaveStoresTheTextAsTypedOnceAndCloses)
{
    open();
    QPushButton* save = button("passwordSheet.save");
    EXPECT_FALSE(save->isEnabled()) << "empty field";
    field()->setText("   ");
    EXPECT_TRUE(save->isEnabled()) << "spaces count";
    // Taken after the sheet has opened, so the difference counts the writes of the save alone.
    const int before = keychain->writes;
    save->click();
    save->click();  // disabled while the first runs
    // Checked with no event loop in between, so the sheet must block its controls within the click
    // itself and not when the store answers.
    EXPECT_TRUE(sheet->working());
    EXPECT_FALSE(field()->isEnabled());
    EXPECT_FALSE(button("passwordSheet.cancel")->isEnabled());
    sheet->reject();
    EXPECT_TRUE(sheet->isVisible()) << "not dismissable while working";
    ASSERT_TRUE(eventually([this] { return !changes.empty() && !sheet->isVisible(); }));
    EXPECT_EQ(changes, std::vector<bool>{true});
    EXPECT_EQ(keychain->writes - before, 1);
    // Three spaces come back as three spaces: the text is not trimmed on its way to the keyring.
    EXPECT_EQ(stored().value(), std::optional<std::string>("   "));
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    // The typed password does not stay behind in the field of a closed sheet.
    EXPECT_TRUE(field()->text().isEmpty());
}

// A network name may hold a NUL byte (802.11 allows any bytes, and NetworkManager keeps
// them): its password is saved under its bytes like any other.
TEST_F(PasswordSheetTest, ANameHoldingANulByteIsSavedUnderItsBytes)
{
    // The explicit length of 4 keeps the NUL, which a plain literal would end at. With the 12
    // characters of "Net " and eight of the UUID the name has 16 bytes, within the 32 that an SSID
    // may have. It is set before open(), and TearDown removes the password under this same name.
    ssid = std::string("Caf\0", 4) + ssid;
    open();
    field()->setText("pw");
    button("passwordSheet.save")->click();
    ASSERT_TRUE(eventually([this] { return !changes.empty() && !sheet->isVisible(); }))
        << sheet->message().value_or("");
    EXPECT_EQ(changes, std::vector<bool>{true});
    EXPECT_EQ(stored().value(), std::optional<std::string>("pw"));
    // The first three bytes are "Caf", the name that a C string would have been cut to.
    EXPECT_EQ(passwords->read(ssid.substr(0, 3)).value(), std::nullopt) << "the name is not cut at its NUL";
}

TEST_F(PasswordSheetTest, ImportWithoutASavedProfileSaysNotFoundAndStoresNothing)
{
    open();
    // Typed first, to show at the end that a failed import leaves the field alone.
    field()->setText("typed");
    button("passwordSheet.import")->click();
    ASSERT_TRUE(eventually([this] { return !sheet->working(); }));
    EXPECT_EQ(sheet->message(), described(SecretStoreStatus::itemNotFound));
    EXPECT_EQ(message()->text().toStdString(), *sheet->message());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(stored().value(), std::nullopt);
    EXPECT_EQ(field()->text(), "typed");

    // The next operation clears the message first.
    button("passwordSheet.save")->click();
    // Looked at before the event loop runs again, so the message must go when the operation
    // starts, not when it ends.
    EXPECT_FALSE(sheet->message());
    // Lets the save finish inside the test, so that TearDown removes a password that is really
    // there.
    ASSERT_TRUE(eventually([this] { return !changes.empty(); }));
}

TEST_F(PasswordSheetTest, ImportStoresTheSystemsSavedPassword)
{
    // Only the mocked NetworkManager knows this password. It can reach the keyring by the import
    // and no other way.
    bus.mock(nm, "AddSavedProfile", {ssidBytes(ssid), "wpa-psk", "from NetworkManager", 0u});
    open();
    button("passwordSheet.import")->click();
    ASSERT_TRUE(eventually([this] { return !changes.empty(); }));
    // An import reports the same as a save, so the presenter cannot tell the two apart.
    EXPECT_EQ(changes, std::vector<bool>{true});
    EXPECT_EQ(stored().value(), std::optional<std::string>("from NetworkManager"));
    EXPECT_FALSE(sheet->isVisible());
}

// The import's failures are NetworkManager's, and say so: never the secret
// store's sentence for a NetworkManager that is absent or refuses.
TEST_F(PasswordSheetTest, AnImportFailureNamesNetworkManager)
{
    // The steps of arrange change the one mock that all cases share and are not undone, so the
    // order of the cases matters.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"NetworkManager refusing the secrets",
         [this] {
             // A saved profile has to exist here; without one the import would end as not found,
             // as in the test further up, and not as refused.
             bus.mock(nm, "AddSavedProfile", {ssidBytes(ssid), "wpa-psk", "kept", 0u});
             bus.mock(nm, "Script",
                      {QStringLiteral("secretsError"),
                       QVariant::fromValue(QDBusVariant(QStringLiteral("org.freedesktop.NetworkManager.Settings.PermissionDenied")))});
         },
         "NetworkManager did not permit reading the password it saved for this network."},
        // Last: NetworkManager does not come back.
        {"NetworkManager absent", [this] { bus.stopTemplate(); }, "NetworkManager is not running or did not answer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        open();
        button("passwordSheet.import")->click();
        ASSERT_TRUE(eventually([this] { return !sheet->working(); }));
        EXPECT_EQ(sheet->message(), c.message);
        EXPECT_EQ(message()->text().toStdString(), c.message);
        EXPECT_TRUE(changes.empty());
        // Nothing was stored, although in the first case the profile does hold a password.
        EXPECT_EQ(stored().value(), std::nullopt);
        delete sheet;
    }
    // Without a radio at all, the import says the same as without NetworkManager.
    sheet = new WiFiPasswordEditor(ssid, [this](bool saved) { changes.push_back(saved); }, {passwords, nullptr});
    sheet->show();
    ASSERT_TRUE(eventually([this] { return !sheet->checking(); }));
    button("passwordSheet.import")->click();
    ASSERT_TRUE(eventually([this] { return !sheet->working(); }));
    EXPECT_EQ(sheet->message(), "NetworkManager is not running or did not answer.");
}

// Goes through the question twice, first cancelling and then deleting, on the same open sheet.
TEST_F(PasswordSheetTest, ForgetAsksFirstThenRemovesAndReportsFalse)
{
    ASSERT_TRUE(passwords->save("kept", ssid));
    open();
    button("passwordSheet.forget")->click();
    ASSERT_TRUE(sheet->confirmingForget());
    EXPECT_EQ(sheet->confirmation()->informativeText().toStdString(), ssid);
    auto* cancel = sheet->confirmation()->findChild<QPushButton*>("passwordSheet.confirmForget.cancel");
    // Cancel is both the default and the escape button, so neither Enter nor Escape can delete the
    // password by accident.
    EXPECT_EQ(sheet->confirmation()->defaultButton(), cancel);
    EXPECT_EQ(sheet->confirmation()->escapeButton(), cancel);
    cancel->click();
    ASSERT_TRUE(eventually([this] { return !sheet->confirmingForget(); }));
    EXPECT_EQ(stored().value(), std::optional<std::string>("kept"));
    // A cancelled question changes nothing, so the presenter hears nothing.
    EXPECT_TRUE(changes.empty());

    button("passwordSheet.forget")->click();
    sheet->confirmation()->findChild<QPushButton*>("passwordSheet.confirmForget.delete")->click();
    ASSERT_TRUE(eventually([this] { return !changes.empty(); }));
    EXPECT_EQ(changes, std::vector<bool>{false});
    EXPECT_EQ(stored().value(), std::nullopt);
    EXPECT_FALSE(sheet->isVisible());
}

// An answer that never comes: NetworkManager stopped in its tracks. The
// sheet gives up after its limit, shows the failure and can be used again.
TEST_F(PasswordSheetTest, AnImportThatNeverAnswersEndsAtTheLimit)
{
    // One second in place of the default limit: long enough to start the import, and short enough
    // to end within the test's own wait.
    open(1000ms);
    // kill() with 0 signals the caller's own process group, and with a negative number a whole
    // group or more, so the number is checked first.
    ASSERT_GT(bus.templatePid(), 0);
    // A stopped process keeps its name on the bus, so the call stays unanswered. Ending the
    // process would make the call fail at once and never reach the limit.
    ASSERT_EQ(kill(bus.templatePid(), SIGSTOP), 0);
    field()->setText("typed");
    button("passwordSheet.import")->click();
    EXPECT_TRUE(sheet->working());
    ASSERT_TRUE(eventually([this] { return !sheet->working(); }));
    // Let go before the test ends, since the import itself is still waiting for its answer and
    // TearDown expects it to finish.
    kill(bus.templatePid(), SIGCONT);
    // The limit of 1000 ms appears as "1 second", after the sentence that also stands for an
    // absent NetworkManager.
    EXPECT_EQ(sheet->message(), "NetworkManager is not running or did not answer. (no answer within 1 second)");
    EXPECT_TRUE(button("passwordSheet.cancel")->isEnabled());
    EXPECT_TRUE(button("passwordSheet.import")->isEnabled());
    EXPECT_EQ(field()->text(), "typed");
    EXPECT_TRUE(changes.empty());
    sheet->reject();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(stored().value(), std::nullopt);
}

// ---- a locked keyring, in a child with a private Secret Service of its own -----

struct ChildRun {
    // Stays at -1 when the child could not be started or was ended by a signal; otherwise it is
    // the exit status.
    int status = -1;
    // Needed beside the status because gtest also exits with 0 when a test is skipped or when the
    // filter matches none.
    bool finished = false;
};

// Runs one test of this binary under scripts/with-secret-service with an
// extra environment entry; answers its status and whether it got to its end.
ChildRun runChild(const std::string& test, const std::string& role,
                  std::vector<std::string> launcher = {std::string(TOVRIN_SOURCE_DIR) + "/scripts/with-secret-service"},
                  const std::vector<std::string>& extraEnvironment = {})
{
    // A random name, so that children of tests running in parallel do not take each other's marker
    // for their own.
    const auto done = std::filesystem::temp_directory_path() / ("tovrin-child-" + Uuid::random().uuidString());
    std::vector<std::string> args = std::move(launcher);
    // Resolved here, in this process. Passed on as it stands, /proc/self/exe would name whichever
    // program opens it, the launcher for instance.
    args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    args.push_back("--gtest_filter=" + test);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Names are compared up to and including the "=". For "HOME=/a" the first 5 characters,
        // "HOME=", are compared, so HOMEPAGE does not match. An entry without "=" gives an empty
        // name and is kept.
        const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](const std::string& x) {
            return entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1);
        });
        // Replaced entries are dropped, not just followed by new ones: with two HOME entries a
        // lookup would normally find the first, the inherited one.
        if (!replaced) {
            env.emplace_back(entry);
        }
    }
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    env.push_back("TOVRIN_TEST_CHILD=" + role);
    env.push_back("TOVRIN_TEST_CHILD_DONE=" + done.string());
    // These point into the strings of args and env, so neither vector may change from here until
    // the child has been started.
    std::vector<char*> argv, envp;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    ChildRun run;
    // Looks a bare name such as dbus-run-session up in PATH, while the script's full path is used
    // as it is. On failure the result keeps its defaults, which no caller accepts.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return run;
    }
    int status = 0;
    // Blocks until the launcher ends and has no limit of its own, so the child must bound its own
    // waits.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Looked for before the file is removed; the child writes it as its last step.
    run.finished = std::filesystem::exists(done);
    std::filesystem::remove(done);
    return run;
}

bool isChild(const char* role)
{
    const char* r = std::getenv("TOVRIN_TEST_CHILD");
    // The null check comes first because a std::string must not be built from a null pointer.
    return r != nullptr && std::string(r) == role;
}

// The locking happens in a child because the private keyring is shared with other tests, which
// would find it locked too.
TEST(PasswordSheetLocked, AFailingStoreShowsItsErrorAndKeepsTheTypedText)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    const auto run = runChild("PasswordSheetLocked.Child", "sheet-locked");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.finished);
}

TEST(PasswordSheetLocked, Child)
{
    // An ordinary run of all tests reaches this one as well, and must not lock the keyring it
    // shares.
    if (!isChild("sheet-locked")) {
        GTEST_SKIP() << "runs only as the child of AFailingStoreShowsItsErrorAndKeepsTheTypedText";
    }
    // Lock the default collection: the Secret Service locks without asking.
    QDBusConnection session = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.secrets");
    // ReadAlias turns the name "default" into the object path of the collection, which is what
    // Lock has to be given.
    auto alias = QDBusMessage::createMethodCall(service, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                                "ReadAlias");
    alias.setArguments({QStringLiteral("default")});
    const QDBusMessage collection = session.call(alias);
    ASSERT_EQ(collection.type(), QDBusMessage::ReplyMessage) << collection.errorMessage().toStdString();
    auto lock = QDBusMessage::createMethodCall(service, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                               "Lock");
    // Typed as a list of object paths, so that it goes out as the array Lock expects; a plain list
    // of variants would have another D-Bus signature.
    lock.setArguments({QVariant::fromValue(QList<QDBusObjectPath>{collection.arguments().value(0).value<QDBusObjectPath>()})});
    const QDBusMessage locked = session.call(lock);
    ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();

    auto passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService),
                                                         std::make_shared<LibsecretStore>());
    std::vector<bool> changes;
    WiFiPasswordEditor sheet("Home", [&](bool saved) { changes.push_back(saved); }, {passwords, nullptr});
    sheet.show();
    ASSERT_TRUE(eventually([&] { return !sheet.checking(); }));
    // A keyring that cannot be read counts as nothing saved, and the message tells why.
    EXPECT_FALSE(sheet.saved());
    // Said as the sheet opens, before anything is typed.
    EXPECT_EQ(sheet.message(), described(SecretStoreStatus::interactionNotAllowed) + " (the default collection is locked)");
    auto* field = sheet.findChild<QLineEdit*>("passwordSheet.password");
    field->setText("typed");
    sheet.findChild<QPushButton*>("passwordSheet.save")->click();
    ASSERT_TRUE(eventually([&] { return !sheet.working(); }));
    // The sentence, then the Secret Service's own words.
    EXPECT_EQ(sheet.message(), described(SecretStoreStatus::interactionNotAllowed) + " (the default collection is locked)");
    EXPECT_EQ(field->text(), "typed");
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(sheet.isVisible());
    // Written last, since a fatal assertion returns before it. Expectations that fail do not stop
    // it, but they show in the exit status.
    if (const char* done = std::getenv("TOVRIN_TEST_CHILD_DONE")) {
        std::ofstream(done) << "done\n";
    }
}

// ---- a store that answers after the sheet gave up -------------------------------

// The Secret Service of the child's own private bus is stopped in its tracks
// while it holds the sheet's request, and let go once the sheet has given up:
// it then does what it was asked, and the presenter and the sheet learn so.
TEST(PasswordSheetLateStore, TheStoresLateAnswerReachesThePresenterAndTheSheet)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    const auto run = runChild("PasswordSheetLateStore.Child", "sheet-late-store");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.finished);
}

TEST(PasswordSheetLateStore, Child)
{
    // Without its role this test would stop the Secret Service that the other tests are using.
    if (!isChild("sheet-late-store")) {
        GTEST_SKIP() << "runs only as the child of TheStoresLateAnswerReachesThePresenterAndTheSheet";
    }
    // Asks the bus which process owns the name, since it was the launcher and not this test that
    // started the service.
    const auto reply = QDBusConnection::sessionBus().interface()->servicePid("org.freedesktop.secrets");
    ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    const pid_t keyring = static_cast<pid_t>(reply.value());
    ASSERT_GT(keyring, 0);
    auto passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService),
                                                         std::make_shared<LibsecretStore>());
    // The second named here is the 1000 ms given to each sheet below; the two have to change
    // together.
    const std::string givenUp = described(SecretStoreStatus::notAvailable) + " (no answer within 1 second)";

    // Four cases: each of the two operations, once with the sheet still there for the late answer
    // and once with it gone.
    struct Case {
        const char* name;
        bool saving;           // Save, else Forget
        bool closedMeanwhile;  // the sheet is closed and gone before the answer
    };
    const Case cases[] = {
        {"save, the sheet still open", true, false},
        {"save, the sheet gone", true, true},
        {"forget, the sheet still open", false, false},
        {"forget, the sheet gone", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ssid = "Late " + Uuid::random().uuidString().substr(0, 8);
        if (!c.saving) {
            // Forget needs something to remove, and the sheet must find it on opening.
            ASSERT_TRUE(passwords->save("kept", ssid));
        }
        // The callback holds a reference to this and is called even after the sheet is gone, so it
        // has to live until the late answer has come.
        std::vector<bool> changes;
        QPointer<WiFiPasswordEditor> sheet =
            new WiFiPasswordEditor(ssid, [&](bool saved) { changes.push_back(saved); }, {passwords, nullptr, 1000ms});
        sheet->show();
        ASSERT_TRUE(eventually([&] { return !sheet->checking(); }));
        ASSERT_EQ(sheet->saved(), !c.saving);

        // Only after the check has ended, because the check itself needs an answer from the
        // service.
        ASSERT_EQ(kill(keyring, SIGSTOP), 0);
        // However this case ends, the service goes on.
        const std::unique_ptr<void, std::function<void(void*)>> resume(reinterpret_cast<void*>(1),
                                                                        [keyring](void*) { kill(keyring, SIGCONT); });
        if (c.saving) {
            sheet->findChild<QLineEdit*>("passwordSheet.password")->setText("late");
            sheet->findChild<QPushButton*>("passwordSheet.save")->click();
        } else {
            sheet->findChild<QPushButton*>("passwordSheet.forget")->click();
            ASSERT_TRUE(sheet->confirmingForget());
            sheet->confirmation()->findChild<QPushButton*>("passwordSheet.confirmForget.delete")->click();
            // The confirmation is handled after the click has returned, so the start of the work
            // is awaited first. Otherwise the next wait could see a sheet that is not working yet
            // and take that for giving up.
            ASSERT_TRUE(eventually([&] { return sheet->working(); }));
        }
        // Kept and not asserted here, so that the message is read and the service resumed first.
        const bool gaveUp = eventually([&] { return !sheet->working(); });
        // Copied now, because in half of the cases the sheet is deleted in the next lines.
        const std::optional<std::string> shown = sheet->message();
        if (c.closedMeanwhile) {
            sheet->reject();
            delete sheet;
        }
        // Lets the service answer the request it still holds. The guard above sends the same
        // signal again at the end, which does nothing to a running process.
        kill(keyring, SIGCONT);
        ASSERT_TRUE(gaveUp);
        EXPECT_EQ(shown, givenUp);
        EXPECT_TRUE(changes.empty() || changes.size() == 1) << "told once at most";

        // The store did what it was asked; the presenter learns it.
        ASSERT_TRUE(eventually([&] { return !changes.empty(); }));
        EXPECT_EQ(changes, std::vector<bool>{c.saving});
        // Giving up on the sheet's side withdrew nothing: "late" is in the keyring after a save,
        // and nothing is there after a forget.
        EXPECT_EQ(passwords->read(ssid).value(), c.saving ? std::optional<std::string>("late") : std::nullopt);
        if (!c.closedMeanwhile) {
            EXPECT_EQ(sheet->saved(), c.saving);
            // The message about the missing answer goes once the answer is there. The text after
            // << is evaluated only on failure, when there is a message to read.
            EXPECT_FALSE(sheet->message()) << *sheet->message();
            EXPECT_EQ(sheet->findChild<QWidget*>("passwordSheet.saved")->isHidden(), !c.saving);
            // Deleted before the end of the pass, as its callback refers to this pass's list of
            // changes.
            delete sheet;
        }
        (void)passwords->remove(ssid);
    }
    // The marker stands for a run without any failure, in any of the cases.
    if (!HasFailure()) {
        if (const char* done = std::getenv("TOVRIN_TEST_CHILD_DONE")) {
            std::ofstream(done) << "done\n";
        }
    }
}

// A session bus whose Secret Service (gnome-keyring, started on demand) has no
// keyring at all, as on a fresh account that never set one up: the sheet says
// so as it opens and Save fails with the same words; nothing is kept.
TEST(PasswordSheetWithoutAKeyring, OpeningSaysThereIsNowhereToKeepAPassword)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    // Lives until the end of the test, and runChild returns only when the child has ended, so the
    // folder is there for the whole run.
    const QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const std::string folder = home.path().toStdString();
    // The XDG folders are set beside HOME because inherited values would win over it and could
    // lead to existing keyrings.
    const auto run = runChild("PasswordSheetWithoutAKeyring.Child", "sheet-no-keyring", {"dbus-run-session", "--"},
                              {"HOME=" + folder, "XDG_DATA_HOME=" + folder + "/data",
                               "XDG_CACHE_HOME=" + folder + "/cache", "XDG_CONFIG_HOME=" + folder + "/config"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.finished);
}

TEST(PasswordSheetWithoutAKeyring, Child)
{
    if (!isChild("sheet-no-keyring")) {
        GTEST_SKIP() << "runs only as the child of OpeningSaysThereIsNowhereToKeepAPassword";
    }
    auto store = std::make_shared<LibsecretStore>();
    // Makes sure of the setting first: with a keyring present, the expectations below would fail
    // for a reason that has nothing to do with the sheet.
    ASSERT_EQ(store->canKeep().error().status, SecretStoreStatus::noDefaultCollection);
    auto passwords =
        std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), store);
    std::vector<bool> changes;
    WiFiPasswordEditor sheet("Home", [&](bool saved) { changes.push_back(saved); }, {passwords, nullptr});
    sheet.show();
    ASSERT_TRUE(eventually([&] { return !sheet.checking(); }));
    const std::string noKeyring = described(SecretStoreStatus::noDefaultCollection);
    EXPECT_EQ(sheet.message(), noKeyring);
    // The expected text comes from the same function as the sheet's, so comparing the two would
    // not notice a wrong sentence. This pins the wording itself.
    EXPECT_NE(noKeyring.find("no keyring to keep passwords in"), std::string::npos) << noKeyring;
    sheet.findChild<QLineEdit*>("passwordSheet.password")->setText("typed");
    sheet.findChild<QPushButton*>("passwordSheet.save")->click();
    ASSERT_TRUE(eventually([&] { return !sheet.working(); }));
    EXPECT_EQ(sheet.message(), noKeyring);
    EXPECT_TRUE(changes.empty());
    // The answer is a plain no and not an error: asking still works where keeping does not.
    EXPECT_FALSE(passwords->contains("Home").value());
    if (!HasFailure()) {
        if (const char* done = std::getenv("TOVRIN_TEST_CHILD_DONE")) {
            std::ofstream(done) << "done\n";
        }
    }
}

// ---- the workspace presents the sheet; Retry after a failed join ---------------

class PasswordSheetWorldTest : public PasswordSheetTest {
protected:
    void SetUp() override
    {
        PasswordSheetTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked about
        // here before the bus is used.
        if (IsSkipped()) {
            return;
        }
        device = testing::addQuickWiFiDevice(bus);
    }
    void TearDown() override
    {
        // Null when the test was skipped or failed before make().
        if (controller) {
            controller->stop();
            // A job in progress still uses the radio and the bus, so it has to end before the base
            // class takes them down.
            EXPECT_TRUE(eventually([this] { return !controller->jobRunning(); }));
            // The workspace was built on a reference to the controller. It goes before the base
            // TearDown, so a sheet that goes with its window leaves a null pointer there.
            workspace.reset();
        }
        PasswordSheetTest::TearDown();
    }

    // A starred, verified personal network in the one rule, switching forced.
    void make(const std::string& network, const std::string& password)
    {
        // The password here is the one the access point accepts. What the keyring holds is up to
        // the test, so the two can differ.
        testing::addAccessPoint(bus, device, "ap", network, true, QString::fromStdString(password));
        // The rule is stored and location allowed before start(), so that the engine finds both
        // when it first looks.
        testing::storeOfficeRule(*defaults, {network});
        controller = std::make_unique<WiFiController>(WiFiController::Services{
            .defaults = defaults,
            .processes = nullptr,
            .systemLog = std::make_shared<CapturingSystemLog>(),
            .locationManager = location,
            .clock = &ReferenceClock::now,
            .radio = radio,
            .passwords = passwords});
        testing::allowLocation(*location, *controller);
        controller->start();
    }
    // Counts entries in the controller's activity written as title, "|" and detail, for example
    // "Connection confirmed|" and the network's name.
    int count(const std::string& line) const { return testing::activityCount(*controller, line); }

    QString device;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    std::unique_ptr<WiFiController> controller;
    // Declared after the controller it refers to, and therefore destroyed before it.
    std::unique_ptr<Workspace> workspace;
};

// As a new user meets it: the network lacks its password, the status says
// so, its button opens the sheet in the workspace, and once the password is
// saved the engine joins.
TEST_F(PasswordSheetWorldTest, ThePasswordSavedInTheSheetLetsTheEngineJoin)
{
    // Nothing is saved for the network, so the engine has to stop and ask instead of joining.
    make(ssid, "right");
    ASSERT_TRUE(eventually([this] { return controller->passwordNeededForSwitch() == ssid; }));
    CardModel model(defaults);
    model.setWorkspacePage(WorkspacePage::wifi);
    workspace = std::make_unique<Workspace>(*controller);
    workspace->show(&model, nullptr);
    auto* view = workspace->window()->findChild<WorkspaceWindow*>("WorkspaceWindow");
    ASSERT_NE(view, nullptr);
    auto* status = workspace->window()->findChild<ConnectionStatus*>("connectionStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->findChild<QLabel*>("connectionStatus.headline")->text(), "Wi-Fi password required");
    auto* missing = status->findChild<MissingPasswordButton*>("missingPassword");
    ASSERT_NE(missing, nullptr);
    missing->click();
    ASSERT_TRUE(eventually([view] { return view->passwordSheet() != nullptr && view->passwordSheet()->isVisible(); }));
    // Puts the workspace's own sheet into the fixture, so that field() and button() act on it.
    sheet = view->passwordSheet();
    EXPECT_EQ(sheet->ssid(), ssid);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    field()->setText("right");
    button("passwordSheet.save")->click();
    // The target empties when the sheet is done. The join follows on its own, so it is awaited
    // separately.
    ASSERT_TRUE(eventually([this] { return !controller->passwordTarget().has_value(); }));
    ASSERT_TRUE(eventually([this] { return controller->current() == ssid; }));
    EXPECT_EQ(count("Connection confirmed|" + ssid), 1);
}

TEST_F(PasswordSheetWorldTest, DismissingTheSheetEmptiesTheTarget)
{
    make(ssid, "right");
    CardModel model(defaults);
    workspace = std::make_unique<Workspace>(*controller);
    workspace->show(&model, nullptr);
    auto* view = workspace->window()->findChild<WorkspaceWindow*>("WorkspaceWindow");
    // Set directly, without the button, to show that the window opens its sheet from the
    // controller's target alone.
    controller->setPasswordTarget(WiFiController::PasswordTarget{ssid});
    ASSERT_TRUE(eventually([view] { return view->passwordSheet() != nullptr && view->passwordSheet()->isVisible(); }));
    view->passwordSheet()->reject();
    ASSERT_TRUE(eventually([view] { return view->passwordSheet() == nullptr; }));
    // The window has to hand the dismissal back to the controller, or the target would still name
    // the network.
    EXPECT_FALSE(controller->passwordTarget());
}

TEST_F(PasswordSheetWorldTest, RetryLiftsTheBackOffAndTriesAgainAtOnce)
{
    // Saved before the engine starts, so its first attempt uses the wrong password and fails.
    ASSERT_TRUE(passwords->save("wrong", ssid));
    make(ssid, "right");
    const std::string failed = "Connection failed|" + ssid + " · NetworkManager rejected the connection (9)";
    // Waits for the job to end as well as for its line, so that the retry does not meet an attempt
    // still running.
    ASSERT_TRUE(eventually([&] { return count(failed) == 1 && !controller->jobRunning(); }));
    ASSERT_FALSE(controller->failedUntil().empty());
    // The status view is built alone on the controller, without a workspace, and finds the failure
    // that has already happened.
    ConnectionStatus status(controller.get(), &controller->location());
    auto* retry = status.findChild<QPushButton*>("connectionStatus.failure.retry");
    ASSERT_FALSE(status.findChild<QWidget*>("connectionStatus.failure")->isHidden());

    retry->click();
    // Read straight after the click, so the back-off must be lifted within it and not by a later
    // event.
    EXPECT_TRUE(controller->failedUntil().empty());
    EXPECT_FALSE(controller->lastJoinFailure());
    EXPECT_TRUE(status.findChild<QWidget*>("connectionStatus.failure")->isHidden());
    // The network is tried again without waiting out the minute.
    ASSERT_TRUE(eventually([&] { return count(failed) == 2; }));
}

}  // namespace
}  // namespace tovrin
