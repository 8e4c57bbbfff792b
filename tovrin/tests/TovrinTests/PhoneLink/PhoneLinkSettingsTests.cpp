// The phone-link section and the card's device row on the offscreen
// platform, over the real host on the TLS test relay at 127.0.0.1 with a
// manual clock and a phone made of the link's own remote. Controls are found
// by object name and pressed; what the host holds is read back.

#include "TovrinLink/DeviceVault.hpp"
#include "TovrinLink/PairedDevice.hpp"
#include "ButtonLooks.hpp"
#include "TextContrast.hpp"
#include "WidgetTesting.hpp"
#include "WorkspaceDesk.hpp"

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"
#include "Common/PrivateSystemBus.hpp"
#include "TovrinLinkTests/LinkTestSupport.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/PhoneLink/PhoneLinkRow.hpp"
#include "Tovrin/Workspace/PluginsPage.hpp"
#include "Tovrin/PhoneLink/PhoneLinkSettings.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "Common/HeldSecretStore.hpp"
#include "TovrinLink/LinkError.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinLink/PairCodeImage.hpp"
#include "TovrinLink/PhoneRemote.hpp"
#include "TovrinLink/WireCipher.hpp"
#include "TovrinPlatform/BusServices.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"
#include "TovrinTestRelay/TestRelay.hpp"

#include <QBuffer>
#include <QDBusVariant>
#include <QSysInfo>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using namespace tovrin;
using tovrin::testing::eventually;

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

template <typename T>
T* find(QWidget& root, const QString& name)
{
    auto* found = root.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

// Visible within its top-level window (the section is shown in the tests).
bool shown(QWidget* widget) { return widget != nullptr && widget->isVisible(); }

void click(QWidget* widget)
{
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
    QTest::mouseClick(widget, Qt::LeftButton);
    QCoreApplication::processEvents();
}

// A host on the TLS test relay and a phone that pairs with it.
class MobileViews : public ::testing::Test {
protected:
    void SetUp() override
    {
        certificates = relayCertificates(folder.path());
        ASSERT_TRUE(certificates);
        ASSERT_TRUE(relay.listen(0, certificates->server));
        trust = RelayTrust{false, {certificates->authority}};
        host = std::make_unique<PhoneLinkHost>("paired-phone", PhoneLinkHost::Environment{macStore, clock, trust, {}});
        host->rememberRevokesIn(defaults);
        phone = std::make_unique<PhoneRemote>(phoneStore, "phone-simulator", clock, trust);
    }

    void TearDown() override
    {
        macStore->release();
        phone->stop();
        host->stop();
    }

    std::unique_ptr<PhoneLinkSettings> section(std::string builtIn = {})
    {
        auto view = std::make_unique<PhoneLinkSettings>(*host, defaults, std::move(builtIn));
        view->macName = [] { return std::string("Desk"); };
        view->resize(420, 560);
        view->show();
        return view;
    }

    std::string server() const { return relay.origin().toString().toStdString(); }

    // Types the address, opens the invitation and waits for the code.
    void invite(PhoneLinkSettings& view, const QString& address)
    {
        auto* field = find<QLineEdit>(view, "mobile.address");
        field->clear();
        QTest::keyClicks(field, address);
        click(find<QPushButton>(view, "mobile.generate"));
        ASSERT_TRUE(eventually([&] { return shown(view.findChild<QWidget*>("mobile.code")); })) << host->errorText();
    }

    void pairPhone(const std::string& name)
    {
        ASSERT_TRUE(host->qr());
        ASSERT_TRUE(phone->pair(*host->qr(), name));
        ASSERT_TRUE(eventually([&] { return host->device().has_value() && phone->online() && !phone->confirming(); }));
    }

    QTemporaryDir folder;
    std::optional<RelayCertificates> certificates;
    TestRelay relay;
    RelayTrust trust;
    // Its writes wait while held, as a keyring that is slow to answer.
    std::shared_ptr<tovrin::testing::HeldSecretStore> macStore = std::make_shared<tovrin::testing::HeldSecretStore>();
    std::shared_ptr<InMemorySecretStore> phoneStore = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::unique_ptr<PhoneLinkHost> host;
    std::unique_ptr<PhoneRemote> phone;

    // Moves the clock on one second for the host's waits on the store, at
    // most once per fifth of a real second. Moved at every turn of a waiting
    // loop, it would run out the pipes' handshake (30 s) and pong (6 s) waits
    // in a few milliseconds, before the real sockets to the relay had their
    // turn, and no pipe would ever connect.
    void tick()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastTick < std::chrono::milliseconds(200)) return;
        lastTick = now;
        clock->advance(PhoneLinkHost::firstRetrySeconds);
    }
    std::chrono::steady_clock::time_point lastTick{};
};

}  // namespace

TEST(PhoneLinkSettingsName, PrettyNameElseHostNameElseMac)
{
    struct Case {
        std::optional<std::string> pretty;
        std::string hostName;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{"Ann's Laptop", "box", "Ann's Laptop"},
                                           {std::nullopt, "box", "box"},
                                           {"", "box", "box"},
                                           {"  ", "", "Mac"},
                                           {std::nullopt, "", "Mac"}}) {
        EXPECT_EQ(PhoneLinkSettings::computerName(c.pretty, c.hostName), c.expected) << c.hostName;
    }
    ComputerName names(QDBusConnection::systemBus());
    EXPECT_FALSE(names.name().empty());
}

// hostnamed answering after 5 s, as a bus-activated one does at its first
// call on a loaded machine: the click that asked goes on with the host name
// after its second, and the name that comes later is still true: the next
// click takes it at once (it gives nothing up to hostnamed, so it finds it
// not late), asking afresh without waiting for the click after it, which
// follows a name changed meanwhile once hostnamed answers in time again.
TEST(PhoneLinkSettingsName, ALateNameFromHostnamedNamesTheLaterClicksWithoutAWait)
{
    const QString service = QStringLiteral("org.freedesktop.hostname1");
    const QString path = QStringLiteral("/org/freedesktop/hostname1");
    tovrin::testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    ASSERT_TRUE(bus.startTemplate(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinTests/Support/dbus/hostnamed.py", service,
                                  "Get=5"))
        << bus.failure();
    const auto calls = [&] { return bus.lateCount(service, path, "Calls", "Get"); };
    const auto pending = [&] { return bus.lateCount(service, path, "Pending"); };
    const std::string standIn = PhoneLinkSettings::computerName(std::nullopt, QSysInfo::machineHostName().toStdString());
    ComputerName names(bus.connection());

    EXPECT_EQ(names.name(), standIn);
    EXPECT_TRUE(names.hostnamed().isLate());
    EXPECT_EQ(calls(), 1);
    // Clicks while it is awaited send nothing more.
    EXPECT_EQ(names.name(), standIn);
    EXPECT_EQ(calls(), 1);
    ASSERT_TRUE(eventually([&] { return pending() == 0; })) << "hostnamed never answered";
    ASSERT_TRUE(eventually([&] { return !names.hostnamed().isLate(); })) << "the late answer was not heard";

    EXPECT_EQ(names.name(), "Ann's Laptop");
    EXPECT_FALSE(names.hostnamed().isLate()) << "the click waited on hostnamed again";
    EXPECT_EQ(calls(), 2);
    EXPECT_EQ(names.name(), "Ann's Laptop");
    EXPECT_FALSE(names.hostnamed().isLate());
    EXPECT_EQ(calls(), 2) << "one call awaited at a time";

    // Renamed; from now on hostnamed answers at once.
    auto rename = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Set");
    rename << service << QStringLiteral("PrettyHostname") << QVariant::fromValue(QDBusVariant(QStringLiteral("Bob's Desk")));
    ASSERT_EQ(bus.connection().call(rename, QDBus::Block, 10000).type(), QDBusMessage::ReplyMessage);
    auto inTime = QDBusMessage::createMethodCall(service, path, "org.tovrin.TestLate", "Answer");
    inTime << QStringLiteral("Get") << 0.0;
    ASSERT_EQ(bus.connection().call(inTime, QDBus::Block, 10000).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(eventually([&] { return names.name() == "Bob's Desk"; }));
    EXPECT_FALSE(names.hostnamed().isLate());
}

TEST_F(MobileViews, TheRelayChoiceOnAFreshStartAndWhatTheGenerateButtonNeeds)
{
    struct Case {
        const char* name;
        std::string builtIn;
        std::optional<std::string> storedProvider;
        std::string expectedProvider;
        bool addressShown;
        bool unpublishedShown;
        bool generateEnabled;
    };
    const std::vector<Case> cases{
        {"no built-in relay: custom, empty", "", std::nullopt, "custom", true, false, false},
        {"official chosen without a built-in relay", "", "official", "official", false, true, false},
        {"a built-in relay is the default", "https://relay.example", std::nullopt, "official", false, false, true},
        {"a stored custom choice wins", "https://relay.example", "custom", "custom", true, false, false},
        {"an unknown stored value counts as custom", "https://relay.example", "other", "custom", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->remove(PhoneLinkSettings::providerKey);
        defaults->remove(PhoneLinkSettings::customKey);
        if (c.storedProvider) defaults->setString(PhoneLinkSettings::providerKey, *c.storedProvider);
        auto view = section(c.builtIn);
        EXPECT_EQ(view->provider(), c.expectedProvider);
        auto* picker = find<QComboBox>(*view, "mobile.provider");
        EXPECT_EQ(picker->currentData().toString().toStdString(), c.expectedProvider);
        EXPECT_EQ(shown(view->findChild<QWidget*>("mobile.address")), c.addressShown);
        EXPECT_EQ(shown(view->findChild<QWidget*>("mobile.unpublished")), c.unpublishedShown);
        EXPECT_EQ(find<QPushButton>(*view, "mobile.generate")->isEnabled(), c.generateEnabled);
        EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.pairedSection")));
        EXPECT_EQ(defaults->stringValue(PhoneLinkSettings::providerKey), c.storedProvider) << "looking stores nothing";
    }

    // Typing an address stores it as typed and enables the button.
    defaults->remove(PhoneLinkSettings::providerKey);
    auto view = section();
    auto* field = find<QLineEdit>(*view, "mobile.address");
    EXPECT_EQ(field->placeholderText(), "https://…");
    QTest::keyClicks(field, " https://a.example ");
    EXPECT_EQ(defaults->stringValue(PhoneLinkSettings::customKey), " https://a.example ");
    EXPECT_TRUE(find<QPushButton>(*view, "mobile.generate")->isEnabled());
    // Picking the built-in relay (there is none) stores the choice and disables it again.
    auto* picker = find<QComboBox>(*view, "mobile.provider");
    picker->setCurrentIndex(0);
    emit picker->activated(0);
    EXPECT_EQ(defaults->stringValue(PhoneLinkSettings::providerKey), "official");
    EXPECT_FALSE(find<QPushButton>(*view, "mobile.generate")->isEnabled());
    EXPECT_TRUE(shown(view->findChild<QWidget*>("mobile.unpublished")));
    // A new section reads both back.
    auto again = section();
    EXPECT_EQ(again->provider(), "official");
    EXPECT_EQ(again->custom(), " https://a.example ");
}

// A store held in memory that can be told it has nowhere to keep anything. The host asks it
// on a thread of its own while the test changes its answer: the answer is guarded.
class RefusingStore final : public SecretStore {
public:
    InMemorySecretStore inner;

    void refuse(std::optional<SecretStoreError> error)
    {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(error);
    }

    SecretStoreResult<void> add(const Attributes& attributes, std::string_view data) override
    {
        if (auto refused = refusal()) return tl::unexpected(std::move(*refused));
        return inner.add(attributes, data);
    }
    SecretStoreResult<void> update(std::string_view service, std::string_view account, std::string_view data) override
    {
        if (auto refused = refusal()) return tl::unexpected(std::move(*refused));
        return inner.update(service, account, data);
    }
    SecretStoreResult<std::string> copyData(std::string_view service, std::string_view account) override
    {
        return inner.copyData(service, account);
    }
    SecretStoreResult<std::vector<Attributes>> copyAttributes(std::string_view service,
                                                          std::optional<std::string_view> account) override
    {
        return inner.copyAttributes(service, account);
    }
    SecretStoreResult<void> remove(std::string_view service, std::string_view account) override
    {
        return inner.remove(service, account);
    }
    SecretStoreResult<void> canKeep() override
    {
        if (auto refused = refusal()) return tl::unexpected(std::move(*refused));
        return {};
    }

private:
    std::optional<SecretStoreError> refusal() const
    {
        std::lock_guard lock(mutex_);
        return refusal_;
    }

    mutable std::mutex mutex_;
    std::optional<SecretStoreError> refusal_;
};

TEST_F(MobileViews, WithoutASecretStoreNoCodeIsOfferedAndTheSectionSaysWhy)
{
    auto store = std::make_shared<RefusingStore>();
    store->refuse(SecretStoreError{SecretStoreStatus::notAvailable, "no Secret Service on the session bus"});
    host = std::make_unique<PhoneLinkHost>("paired-phone", PhoneLinkHost::Environment{store, clock, trust, {}});
    defaults->setString(PhoneLinkSettings::customKey, server());
    auto view = section();
    auto* note = find<QLabel>(*view, "mobile.storeMissing");
    auto* generate = find<QPushButton>(*view, "mobile.generate");
    ASSERT_TRUE(eventually([&] { return shown(note); }));
    EXPECT_EQ(note->text().toStdString(),
              "Pairing needs the secret store, which keeps the paired phone. "
              "无法保存设备凭据，请检查本机钥匙串。 (no Secret Service on the session bus)");
    EXPECT_FALSE(generate->isEnabled());
    // Asked anyway (the phone's own request, an older button), the host opens no invitation.
    host->invite(server(), "Desk");
    QCoreApplication::processEvents();
    EXPECT_FALSE(host->inviting());
    EXPECT_FALSE(host->qr());
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.code")));

    // Once the store can keep the phone, the section shown again offers the code.
    store->refuse(std::nullopt);
    view->hide();
    view->show();
    ASSERT_TRUE(eventually([&] { return !shown(note); }));
    EXPECT_FALSE(host->storeProblem());
    click(generate);
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.code")); })) << host->errorText();
}

TEST_F(MobileViews, InvitingShowsAReadableCodeLocksTheChoiceAndCancelBringsGenerateBack)
{
    auto view = section();
    // Blanks around the address are the host's to trim.
    invite(*view, qs("  " + server() + "  "));
    EXPECT_TRUE(host->inviting());
    EXPECT_FALSE(find<QComboBox>(*view, "mobile.provider")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>(*view, "mobile.address")->isEnabled());
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.generate")));
    EXPECT_TRUE(shown(view->findChild<QWidget*>("mobile.cancel")));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.progress")));
    EXPECT_TRUE(shown(view->findChild<QWidget*>("mobile.scanHint")));

    // The code on a white border, drawn so sharply that it reads back as the invitation.
    auto* code = find<QLabel>(*view, "mobile.qr");
    const QImage picture = code->pixmap().toImage();
    const int side = PhoneLinkSettings::codeSide + 2 * PhoneLinkSettings::codeMargin;
    ASSERT_EQ(picture.size(), QSize(side, side));
    for (const QPoint corner : {QPoint(0, 0), QPoint(side - 1, 0), QPoint(0, side - 1), QPoint(side - 1, side - 1)}) {
        EXPECT_EQ(picture.pixelColor(corner), QColor(Qt::white));
    }
    std::set<QRgb> colours;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) colours.insert(picture.pixel(x, y) & 0xffffff);
    }
    EXPECT_EQ(colours, (std::set<QRgb>{0x000000, 0xffffff})) << "no smoothing between modules";
    // Read back as from a picture of the screen: the code amid the window's grey.
    QImage screen(3 * side, 2 * side, QImage::Format_RGB32);
    screen.fill(QColor(0xef, 0xef, 0xef));
    QPainter(&screen).drawImage(QPoint(side / 2, side / 2), picture);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    screen.save(&buffer, "PNG");
    const auto read = PairCodeImage::read(png);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *host->qr());
    const auto parsed = PairInvite::parse(*read, clock->now());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "Desk");
    EXPECT_EQ(parsed->server, server());

    click(find<QPushButton>(*view, "mobile.cancel"));
    EXPECT_FALSE(host->inviting());
    EXPECT_TRUE(shown(view->findChild<QWidget*>("mobile.generate")));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.code")));
    EXPECT_TRUE(find<QComboBox>(*view, "mobile.provider")->isEnabled());
    EXPECT_TRUE(find<QLineEdit>(*view, "mobile.address")->isEnabled());
}

TEST_F(MobileViews, AnAddressWithAPathIsRefusedWithTheAddressTextAtTheEnd)
{
    auto view = section();
    auto* field = find<QLineEdit>(*view, "mobile.address");
    QTest::keyClicks(field, qs(server() + "/relay"));
    click(find<QPushButton>(*view, "mobile.generate"));
    EXPECT_FALSE(host->inviting());
    auto* error = find<QLabel>(*view, "mobile.error");
    EXPECT_TRUE(shown(error));
    EXPECT_EQ(error->text(), qs(errorDescription(LinkError::address)));
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_TRUE(shown(view->findChild<QWidget*>("mobile.generate")));
}

TEST_F(MobileViews, ALostRelayTradesTheCodeForProgressUntilItAnswersAgain)
{
    auto view = section();
    invite(*view, qs(server()));
    const auto parsed = PairInvite::parse(*host->qr(), clock->now());
    ASSERT_TRUE(parsed);
    const QString room = QString::fromStdString(WireCipher(parsed->secret.view()).room());
    ASSERT_TRUE(relay.dropConnection(room, "mac"));
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.progress")); }));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.code")));
    EXPECT_EQ(find<QLabel>(*view, "mobile.error")->text(), qs(PhoneLinkHost::relayLostError));
    EXPECT_TRUE(shown(view->findChild<QWidget*>("mobile.cancel")));

    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.code")); }));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.progress")));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.error")));
}

TEST_F(MobileViews, AnEnrolledPhoneShowsInTheSectionAndTheCardRowWithoutAnyAction)
{
    auto view = section();
    int opened = 0;
    PhoneLinkRow card(*host, [&opened] { ++opened; });
    card.show();
    auto* open = find<QPushButton>(card, "deviceCard.open");
    EXPECT_EQ(find<QLabel>(card, "deviceCard.title")->text(), "Device connection");
    EXPECT_EQ(open->text(), "Set up");
    click(open);
    EXPECT_EQ(opened, 1);

    invite(*view, qs(server()));
    // The phone picks its name: markup and ampersands are shown as typed.
    const std::string name = "Ann's <b>Pixel</b> & Co";
    pairPhone(name);
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.pairedSection")); }));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.unpairedSection")));
    auto* deviceName = find<QLabel>(*view, "mobile.deviceName");
    EXPECT_EQ(deviceName->text(), qs(name));
    EXPECT_EQ(deviceName->textFormat(), Qt::PlainText);
    auto* relayText = find<QLabel>(*view, "mobile.deviceRelay");
    EXPECT_EQ(relayText->text(), qs(server()));
    EXPECT_TRUE(relayText->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(open->text(), "Ann's <b>Pixel</b> && Co") << "no mnemonic";
    EXPECT_EQ(open->accessibleName(), qs(name));
    click(open);
    EXPECT_EQ(opened, 2);

    // The control pipe's relay lost and back: the note follows reachable.
    ASSERT_TRUE(eventually([&] { return host->reachable(); }));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.reconnecting")));
    const QString room = QString::fromStdString(WireCipher(host->device()->key.view()).room());
    ASSERT_TRUE(relay.dropConnection(room, "mac"));
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.reconnecting")); }));
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return !shown(view->findChild<QWidget*>("mobile.reconnecting")); }));
}

TEST_F(MobileViews, OnlyTheDialogsButtonRevokes)
{
    auto view = section();
    PhoneLinkRow card(*host, [] {});
    invite(*view, qs(server()));
    pairPhone("Pixel");
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.pairedSection")); }));

    auto dialog = [&] { return view->findChild<QMessageBox*>("mobile.confirm"); };
    click(find<QPushButton>(*view, "mobile.revoke"));
    ASSERT_TRUE(eventually([&] { return view->confirming(); }));
    EXPECT_TRUE(host->device().has_value()) << "the section's button only asks";
    EXPECT_EQ(dialog()->windowTitle(), "Revoke pairing");
    EXPECT_EQ(dialog()->defaultButton(), dialog()->findChild<QPushButton*>("mobile.confirm.cancel"));
    EXPECT_EQ(dialog()->escapeButton(), dialog()->findChild<QPushButton*>("mobile.confirm.cancel"));
    click(dialog()->findChild<QPushButton*>("mobile.confirm.cancel"));
    ASSERT_TRUE(eventually([&] { return !view->confirming(); }));
    EXPECT_TRUE(host->device().has_value()) << "dismissed, nothing changes";

    click(find<QPushButton>(*view, "mobile.revoke"));
    ASSERT_TRUE(eventually([&] { return view->confirming(); }));
    click(dialog()->findChild<QPushButton*>("mobile.confirm.revoke"));
    ASSERT_TRUE(eventually([&] { return !host->device().has_value(); }));
    EXPECT_FALSE(view->confirming());
    EXPECT_TRUE(shown(view->findChild<QWidget*>("mobile.unpairedSection")));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.pairedSection")));
    EXPECT_EQ(find<QPushButton>(card, "deviceCard.open")->text(), "Set up");
}

// A revoke confirmed while the store is slow to answer: the section says it
// waits and offers no second revoke, and the revoke is remembered until the
// store has answered, for a quit meanwhile; then the phone goes.
TEST_F(MobileViews, ARevokeThatWaitsOnTheStoreSaysSoAndIsNotOfferedTwice)
{
    auto view = section();
    invite(*view, qs(server()));
    pairPhone("Pixel");
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.pairedSection")); }));
    auto* revoke = find<QPushButton>(*view, "mobile.revoke");
    auto* waiting = view->findChild<QWidget*>("mobile.revoking");
    ASSERT_NE(waiting, nullptr);
    EXPECT_FALSE(shown(waiting));

    macStore->hold();
    click(revoke);
    ASSERT_TRUE(eventually([&] { return view->confirming(); }));
    click(view->findChild<QMessageBox*>("mobile.confirm")->findChild<QPushButton*>("mobile.confirm.revoke"));
    ASSERT_TRUE(eventually([&] { return shown(waiting); }));
    EXPECT_EQ(find<QLabel>(*view, "mobile.revoking.text")->text(), "Revoking… waiting for the secret store.");
    EXPECT_FALSE(revoke->isEnabled());
    revoke->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->confirming()) << "a revoke under way is offered again";
    EXPECT_TRUE(host->device().has_value()) << "gone before the store has answered";
    EXPECT_EQ(defaults->boolValue(PhoneLinkHost::revokePendingKey), true);

    macStore->release();
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.unpairedSection")); }));
    EXPECT_FALSE(host->device());
    EXPECT_FALSE(shown(waiting));
    EXPECT_FALSE(defaults->contains(PhoneLinkHost::revokePendingKey));
}

// A revoke a quit left waiting, met at the next start by a store that is slow
// to answer: the section says that the revoke waits, not that a phone is
// looked for, and offers no code; once removed, the phone is not shown.
TEST_F(MobileViews, ARevokeLeftAtQuitSaysItWaitsAtTheNextStart)
{
    using Call = tovrin::testing::HeldSecretStore::Call;
    ASSERT_TRUE(DeviceVault(macStore->inner(), "paired-phone")
                    .save(PairedDevice{server(), "Pixel", SecretBytes(std::vector<std::uint8_t>(32, 7))}));
    defaults->setBool(PhoneLinkHost::revokePendingKey, true);
    macStore->hold();
    host->restore();
    auto view = section();
    auto* revoking = view->findChild<QWidget*>("mobile.revokeLeft");
    ASSERT_NE(revoking, nullptr);
    ASSERT_TRUE(eventually([&] { return shown(revoking); }));
    EXPECT_EQ(find<QLabel>(*view, "mobile.revokeLeft.text")->text(), "Revoking… waiting for the secret store.");
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.looking")));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.pairedSection")));
    EXPECT_FALSE(find<QPushButton>(*view, "mobile.generate")->isEnabled());

    ASSERT_TRUE(eventually([&] { return macStore->open(Call::remove); }));
    macStore->release();
    ASSERT_TRUE(eventually([&] { return !shown(revoking) && !host->waitingOnStore(); }));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.looking")));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.pairedSection")));
    EXPECT_FALSE(host->device());
    EXPECT_FALSE(defaults->contains(PhoneLinkHost::revokePendingKey));
}

// A revoke the store refused, asked again: while the new one waits, the
// section says only that it waits, not the earlier refusal beside it, which
// the new attempt stands for. Not answered in time, it goes on waiting (the
// store may yet remove the phone) and is asked again; refused again, the
// text comes back and the phone stays paired.
TEST_F(MobileViews, ARevokeAskedAgainWaitsWithoutTheEarlierRefusalBesideIt)
{
    using Call = tovrin::testing::HeldSecretStore::Call;
    auto view = section();
    invite(*view, qs(server()));
    pairPhone("Pixel");
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.pairedSection")); }));
    auto* revoke = find<QPushButton>(*view, "mobile.revoke");
    auto* waiting = view->findChild<QWidget*>("mobile.revoking");
    auto* error = find<QLabel>(*view, "mobile.error");
    const auto confirm = [&] {
        click(revoke);
        ASSERT_TRUE(eventually([&] { return view->confirming(); }));
        click(view->findChild<QMessageBox*>("mobile.confirm")->findChild<QPushButton*>("mobile.confirm.revoke"));
        ASSERT_TRUE(eventually([&] { return shown(waiting); }));
    };
    const SecretStoreError locked{SecretStoreStatus::interactionNotAllowed, "the item is locked"};
    const SecretStoreError late{SecretStoreStatus::notAvailable, "the Secret Service did not answer"};
    const std::string refusal = std::string(errorDescription(LinkError::storage)) + " (the item is locked)";

    macStore->hold();
    ASSERT_NO_FATAL_FAILURE(confirm());
    ASSERT_TRUE(eventually([&] { return macStore->open(Call::remove, locked); }));
    ASSERT_TRUE(eventually([&] { return !shown(waiting) && shown(error); }));
    EXPECT_EQ(error->text().toStdString(), refusal);
    EXPECT_TRUE(revoke->isEnabled());
    EXPECT_TRUE(host->device().has_value());

    ASSERT_NO_FATAL_FAILURE(confirm());
    EXPECT_FALSE(shown(error)) << "beside the wait: " << error->text().toStdString();
    EXPECT_FALSE(revoke->isEnabled());

    ASSERT_TRUE(eventually([&] { return macStore->open(Call::remove, late); }));
    ASSERT_TRUE(eventually([&] { return macStore->answered(Call::remove) == 2; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown(waiting));
    EXPECT_FALSE(shown(error)) << "an unanswered revoke reads as a refusal: " << error->text().toStdString();
    EXPECT_FALSE(revoke->isEnabled());

    ASSERT_TRUE(eventually([&] {
        clock->advance(PhoneLinkHost::maxRetrySeconds);
        return macStore->open(Call::remove, locked);
    }));
    ASSERT_TRUE(eventually([&] { return !shown(waiting) && shown(error); }));
    EXPECT_EQ(error->text().toStdString(), refusal);
    EXPECT_TRUE(host->device().has_value());
    EXPECT_TRUE(shown(view->findChild<QWidget*>("mobile.pairedSection")));
}

// The phone enrols while the store is slow to answer and the phone link is
// switched off and on meanwhile: the section says the pairing is being kept
// and offers no new code; once stored, the phone's link opens without a
// restart and the phone hears that the computer confirmed it.
TEST_F(MobileViews, AnEnrolmentKeptWhileThePluginIsSwitchedOffAndOnOpensItsLink)
{
    auto view = section();
    host->restore();
    ASSERT_TRUE(eventually([&] { return !host->pairingUnknown(); }));
    invite(*view, qs(server()));
    macStore->hold();
    ASSERT_TRUE(phone->pair(*host->qr(), "Pixel"));
    ASSERT_TRUE(eventually([&] { return host->saving(); }));
    host->stop();
    host->restore();
    auto* generate = find<QPushButton>(*view, "mobile.generate");
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.saving")); }));
    EXPECT_EQ(find<QLabel>(*view, "mobile.saving.text")->text(), "Keeping the pairing… waiting for the secret store.");
    EXPECT_FALSE(generate->isEnabled()) << "a new code is offered while a pairing is being kept";

    macStore->release();
    ASSERT_TRUE(eventually([&] { return host->device().has_value() && host->reachable(); })) << host->errorText();
    EXPECT_TRUE(eventually([&] { return phone->online() && !phone->confirming(); })) << phone->error().value_or("");
    EXPECT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.pairedSection")); }));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.reconnecting")));
    EXPECT_EQ(find<QLabel>(*view, "mobile.deviceName")->text(), "Pixel");
}

// A phone enrolled and its pairing is being kept: the code's Cancel is not
// offered then, since the phone is paired once the store answers; a cancel
// that closed the code would leave the person believing no phone was paired.
TEST_F(MobileViews, APairingBeingKeptCannotBeCancelledIntoASilentPairing)
{
    auto view = section();
    host->restore();
    ASSERT_TRUE(eventually([&] { return !host->pairingUnknown(); }));
    invite(*view, qs(server()));
    auto* cancel = find<QPushButton>(*view, "mobile.cancel");
    ASSERT_TRUE(shown(cancel));
    EXPECT_TRUE(cancel->isEnabled());
    macStore->hold();
    ASSERT_TRUE(phone->pair(*host->qr(), "Pixel"));
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.saving")); }));
    EXPECT_FALSE(cancel->isEnabled());
    emit cancel->clicked();
    QCoreApplication::processEvents();
    EXPECT_TRUE(host->inviting()) << "the code went while its pairing is being kept";

    macStore->release();
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.pairedSection")); }));
    EXPECT_EQ(find<QLabel>(*view, "mobile.deviceName")->text(), "Pixel");
}

// The phone link switched on while the store is slow to answer: until it
// has said whether a phone is paired, the section says it is looking and
// offers no code, which could only pair a second phone over the first.
TEST_F(MobileViews, NoCodeIsOfferedBeforeTheStoreHasSaidWhetherAPhoneIsPaired)
{
    auto view = section();
    emit find<QLineEdit>(*view, "mobile.address")->textEdited(qs(server()));
    auto* generate = find<QPushButton>(*view, "mobile.generate");
    ASSERT_TRUE(generate->isEnabled());
    macStore->hold(tovrin::testing::HeldSecretStore::every);
    host->restore();
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.looking")); }));
    EXPECT_EQ(find<QLabel>(*view, "mobile.looking.text")->text(),
              "Looking for a paired phone… waiting for the secret store.");
    EXPECT_FALSE(generate->isEnabled());
    macStore->release();
    ASSERT_TRUE(eventually([&] { return generate->isEnabled(); }));
    EXPECT_FALSE(shown(view->findChild<QWidget*>("mobile.looking")));
}

TEST(MobileViewsInPlace, ThePluginsPageHoldsTheSectionAndThePinnedCardTheRow)
{
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    CardModel model(defaults);
    WiFiController wifi(WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(),
                                                 std::make_shared<FakeLocationManager>()});
    wifi.setPlatform(PlatformPreferences({PlatformFeature::devices}, {PlatformFeature::devices}, {}, std::nullopt));
    int opened = 0;
    PluginsPage page(wifi, model);
    CardView card(model, &wifi, [&opened] { ++opened; });
    auto* section = page.findChild<QWidget*>("plugins.devices");
    ASSERT_NE(section, nullptr);
    auto* settings = section->findChild<PhoneLinkSettings*>();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(find<QLabel>(*settings, "mobile.title")->text(), "Phone link");
    auto* row = card.findChild<PhoneLinkRow*>();
    ASSERT_NE(row, nullptr);
    find<QPushButton>(*row, "deviceCard.open")->click();
    EXPECT_EQ(opened, 1) << "the row opens the workspace through the card's own action";

    // The section keeps its relay choice with the model's settings.
    emit settings->findChild<QLineEdit*>("mobile.address")->textEdited("https://relay.example");
    EXPECT_EQ(defaults->stringValue(PhoneLinkSettings::customKey), "https://relay.example");

    wifi.setPlatform(PlatformPreferences({}, {}, {}, std::nullopt));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(page.findChild<QWidget*>("plugins.devices"), nullptr);
}

// With the Secret Service stopped (SIGSTOP, as a locked or busy keyring
// behaves), the phone link's store calls wait off the main thread: the
// pairing's restore at launch and the section's store check leave the card
// and the workspace free, the Plugins page shows at once, and nothing is said
// against the store before it has answered. Its late answer says so; once it
// answers again the pairing comes back and that text goes, without a restart.
TEST(MobileViewsOnAStoppedKeyring, ThePagesAnswerAndThePairingComesBackOnceTheKeyringAnswers)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    TOVRIN_ON_OWN_SECRET_SERVICE();
    LibsecretStore store;
    const DeviceVault vault(store, "paired-phone");
    ASSERT_TRUE(vault.save(PairedDevice{"https://relay.example", "Pixel", SecretBytes(linktest::countingKey())}));

    tovrin::testing::WorkspaceDesk desk;
    desk.setPlatform({PlatformFeature::devices}, {PlatformFeature::devices});
    PhoneLinkHost& host = desk.model.mobile();
    CardView card(desk.model, &desk.wifi, [] {});
    card.show();
    auto* window = desk.open(WorkspacePage::sleep).findChild<WorkspaceWindow*>();
    ASSERT_NE(window, nullptr);
    {
        linktest::StoppedSecretService keyring;
        ASSERT_EQ(keyring.unavailable(), "");
        // As the application does at launch with the phone link on.
        host.restore();
        desk.model.setWorkspacePage(WorkspacePage::plugins);
        ASSERT_TRUE(eventually([&] { return window->page() != nullptr && window->page()->objectName() == "plugins"; }));
        auto* settings = window->page()->findChild<PhoneLinkSettings*>();
        ASSERT_NE(settings, nullptr);
        ASSERT_TRUE(eventually([&] { return settings->isVisible(); }));
        auto* note = find<QLabel>(*settings, "mobile.storeMissing");
        auto* error = find<QLabel>(*settings, "mobile.error");
        auto* row = find<QPushButton>(card, "deviceCard.open");
        // Nothing has answered yet, so nothing is said against the store.
        EXPECT_TRUE(host.waitingOnStore());
        EXPECT_FALSE(note->isVisible()) << note->text().toStdString();
        EXPECT_FALSE(error->isVisible()) << error->text().toStdString();
        EXPECT_EQ(row->text(), "Set up");
        // libsecret gives up after 25 seconds a call (opening the service takes
        // several, one after another): the section says so.
        ASSERT_TRUE(eventually([&] { return note->isVisible() || error->isVisible(); }, std::chrono::seconds(300)));
        const QString said = note->isVisible() ? note->text() : error->text();
        EXPECT_NE(said.indexOf("无法保存设备凭据"), -1) << said.toStdString();
        EXPECT_FALSE(host.device());

        keyring.resume();
        ASSERT_TRUE(eventually([&] { return host.device().has_value() && !host.storeProblem() && !host.error(); },
                               std::chrono::seconds(300)))
            << host.errorText() << " / " << host.storeProblem().value_or("");
        EXPECT_TRUE(eventually([&] { return shown(settings->findChild<QWidget*>("mobile.pairedSection")); }));
        EXPECT_FALSE(note->isVisible());
        EXPECT_FALSE(error->isVisible()) << error->text().toStdString();
        EXPECT_EQ(find<QLabel>(*settings, "mobile.deviceName")->text(), "Pixel");
        EXPECT_TRUE(eventually([&] { return row->text() == "Pixel"; }));
    }
    host.stop();
    EXPECT_TRUE(vault.remove());
}

// Each text of the section and of the card's row reads on what it is drawn
// on (4.5:1 at least), the revoke button's red among them, light and dark,
// before pairing, while inviting and once paired.
TEST_F(MobileViews, EveryTextReadsOnItsGroundInBothAppearancesPairedOrNot)
{
    captureSystemAppearance();
    auto view = section();
    PhoneLinkRow card(*host, [] {});
    card.show();
    const auto lookAt = [&](const std::string& state) {
        for (const auto appearance : {AppAppearance::light, AppAppearance::dark}) {
            apply(appearance);
            QCoreApplication::processEvents();
            const std::string look = (appearance == AppAppearance::light ? "light, " : "dark, ") + state;
            EXPECT_EQ(tovrin::testing::textsUnder(*view), std::vector<std::string>{}) << look << ": the section";
            EXPECT_EQ(tovrin::testing::textsUnder(card), std::vector<std::string>{}) << look << ": the card's row";
        }
    };
    lookAt("not paired");
    invite(*view, qs(server()));
    lookAt("inviting");
    pairPhone("Pixel");
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.revoke")); }));
    lookAt("paired");
    apply(AppAppearance::system);
}

// "Revoke pairing" is red while it can be pressed; disabled with its section,
// it looks as every disabled button does, light, dark and under high contrast.
TEST_F(MobileViews, ADisabledRevokeButtonLooksDisabled)
{
    auto view = section();
    invite(*view, qs(server()));
    pairPhone("Pixel");
    ASSERT_TRUE(eventually([&] { return shown(view->findChild<QWidget*>("mobile.revoke")); }));
    auto* revoke = view->findChild<QPushButton*>("mobile.revoke");
    for (const auto& look : tovrin::testing::buttonLooks()) {
        SCOPED_TRACE(look.name);
        look.apply();
        QCoreApplication::processEvents();
        view->setEnabled(true);
        QCoreApplication::processEvents();
        const QImage enabled = tovrin::testing::drawn(*revoke);
        EXPECT_TRUE(tovrin::testing::reddish(tovrin::testing::buttonInk(*revoke).ink));
        view->setEnabled(false);
        QCoreApplication::processEvents();
        tovrin::testing::expectLooksDisabled(*revoke, enabled, "Revoke pairing, its section disabled");
    }
    view->setEnabled(true);
    apply(AppAppearance::system);
}

namespace {

// Every text of the section that tells a state, by the name of what shows it:
// the code with its hint, the busy rows and notes, and the error at the end.
const std::vector<QString> statusNames{"mobile.code",         "mobile.progress", "mobile.saving",
                                       "mobile.looking",      "mobile.revokeLeft", "mobile.storeMissing",
                                       "mobile.reconnecting", "mobile.revoking", "mobile.error"};

std::vector<std::string> statusesShown(QWidget& view)
{
    std::vector<std::string> names;
    for (const auto& name : statusNames) {
        if (shown(view.findChild<QWidget*>(name))) names.push_back(name.toStdString());
    }
    return names;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "nothing" : text;
}

}  // namespace

// A first pairing whose save the store leaves unanswered past libsecret's
// limit, and the stories beside it: a revoke that waits, a restore at start
// that waits, the plugin switched off and on while a save waits, a quit while
// it waits. At each step, and at every change of the host between them, the
// section shows one status, the true one: no "Reconnecting…" once a phone
// has used the code (nothing was ever connected to reconnect), no code the
// phone used shown again, no Cancel while its pairing is being kept, no
// storage failure beside a wait.
TEST_F(MobileViews, EachStateShowsWhatIsTrueOnce)
{
    using Call = tovrin::testing::HeldSecretStore::Call;
    using Held = tovrin::testing::HeldSecretStore;
    const SecretStoreError unanswered{SecretStoreStatus::notAvailable, "the Secret Service did not answer"};

    std::unique_ptr<PhoneLinkSettings> view;
    std::string step;
    bool used = false;  // the host has taken a phone's enrolment on the code shown
    std::vector<std::string> faults;
    const auto look = [&](PhoneLinkSettings& on, const std::string& when) {
        if (host->saving()) used = true;
        const auto names = statusesShown(on);
        const auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
        if (names.size() > 1) faults.push_back(when + ": " + joined(names) + " together");
        if (used && has("mobile.code")) faults.push_back(when + ": the code the phone used shows again");
        if (used && has("mobile.progress")) faults.push_back(when + ": \"Reconnecting…\" though nothing was connected");
        auto* cancel = on.findChild<QPushButton*>("mobile.cancel");
        if (has("mobile.saving") && shown(cancel) && cancel->isEnabled()) {
            faults.push_back(when + ": Cancel offered while the pairing is being kept");
        }
    };
    // The section over the host as it stands, watched at every change.
    const auto open = [&] {
        view = section();
        QObject::connect(host.get(), &PhoneLinkHost::changed, view.get(),
                         [&, on = view.get()] { look(*on, step + " (then a change)"); });
    };
    const auto expectOnly = [&](const std::string& at, std::vector<std::string> expected) {
        step = at;
        QCoreApplication::processEvents();
        EXPECT_EQ(joined(statusesShown(*view)), joined(expected)) << at << "; error: " << host->errorText();
        look(*view, at);
    };
    const auto waitFor = [&](const char* name) {
        return eventually([&] { return shown(view->findChild<QWidget*>(name)); });
    };
    // Until the section shows the phone paired and its relay answering,
    // letting the clock run for the host's waits.
    const auto untilPaired = [&] {
        return eventually(
            [&] {
                tick();
                return shown(view->findChild<QWidget*>("mobile.pairedSection")) && host->reachable();
            },
            std::chrono::seconds(90));
    };
    const auto codeShown = [&] {
        host->restore();
        ASSERT_TRUE(eventually([&] { return !host->pairingUnknown(); }));
        invite(*view, qs(server()));
        expectOnly("code shown", {"mobile.code"});
        EXPECT_TRUE(find<QPushButton>(*view, "mobile.cancel")->isEnabled());
    };
    const auto enrolWithTheStoreHeld = [&] {
        macStore->hold(Held::every);
        ASSERT_TRUE(phone->pair(*host->qr(), "Pixel"));
        ASSERT_TRUE(eventually([&] { return host->saving(); }));
        expectOnly("phone enrolled, save waiting", {"mobile.saving"});
    };
    const auto saveUnanswered = [&](const std::string& at) {
        ASSERT_TRUE(eventually([&] { return macStore->open(Call::update, unanswered); }));
        ASSERT_TRUE(eventually([&] { return macStore->answered(Call::update) == 1 && !host->saving(); }));
        expectOnly(at, {"mobile.saving"});
    };

    const std::vector<std::pair<const char*, std::function<void()>>> stories{
        {"a first pairing whose save the store leaves unanswered",
         [&] {
             open();
             ASSERT_NO_FATAL_FAILURE(codeShown());
             ASSERT_NO_FATAL_FAILURE(enrolWithTheStoreHeld());
             ASSERT_NO_FATAL_FAILURE(saveUnanswered("save unanswered"));
             ASSERT_TRUE(eventually([&] {
                 tick();
                 return macStore->asked(Call::copyData) > 1;
             }));
             expectOnly("save unanswered, load waiting", {"mobile.saving"});
             ASSERT_TRUE(eventually([&] { return macStore->open(Call::copyData, unanswered); }));
             ASSERT_TRUE(eventually([&] { return macStore->answered(Call::copyData) == 2; }));
             expectOnly("load unanswered too", {"mobile.saving"});
             // The keyring answers; the save never reached it.
             step = "the keyring answers";
             macStore->release();
             ASSERT_TRUE(untilPaired()) << host->errorText();
             expectOnly("paired", {});
             EXPECT_EQ(find<QLabel>(*view, "mobile.deviceName")->text(), "Pixel");
             EXPECT_TRUE(eventually([&] { return phone->online(); })) << phone->error().value_or("");
         }},
        {"a revoke that waits",
         [&] {
             open();
             invite(*view, qs(server()));
             pairPhone("Pixel");
             ASSERT_TRUE(untilPaired());
             expectOnly("paired", {});
             macStore->hold(Held::every);
             click(find<QPushButton>(*view, "mobile.revoke"));
             ASSERT_TRUE(eventually([&] { return view->confirming(); }));
             click(view->findChild<QMessageBox*>("mobile.confirm")->findChild<QPushButton*>("mobile.confirm.revoke"));
             ASSERT_TRUE(waitFor("mobile.revoking"));
             expectOnly("revoke waiting", {"mobile.revoking"});
             ASSERT_TRUE(eventually([&] { return macStore->open(Call::remove, unanswered); }));
             ASSERT_TRUE(eventually([&] { return macStore->answered(Call::remove) == 1; }));
             expectOnly("revoke unanswered", {"mobile.revoking"});
             step = "the keyring answers";
             macStore->release();
             ASSERT_TRUE(eventually([&] {
                 clock->advance(PhoneLinkHost::firstRetrySeconds);
                 return shown(view->findChild<QWidget*>("mobile.unpairedSection"));
             }));
             expectOnly("revoked", {});
             EXPECT_TRUE(find<QPushButton>(*view, "mobile.generate")->isEnabled());
         }},
        {"a restore at start that waits",
         [&] {
             ASSERT_TRUE(DeviceVault(macStore->inner(), "paired-phone")
                             .save(PairedDevice{server(), "Pixel", SecretBytes(linktest::countingKey())}));
             macStore->hold(Held::every);
             open();
             host->restore();
             ASSERT_TRUE(waitFor("mobile.looking"));
             expectOnly("restore waiting", {"mobile.looking"});
             EXPECT_FALSE(find<QPushButton>(*view, "mobile.generate")->isEnabled());
             ASSERT_TRUE(eventually([&] { return macStore->open(Call::copyData, unanswered); }));
             // The store has answered on its thread; the host hears of it on the main thread.
             ASSERT_TRUE(eventually([&] { return host->lookupFailed(); }));
             // Looked up again on its own: the store's silence is said, once.
             expectOnly("restore unanswered", {"mobile.error"});
             EXPECT_NE(find<QLabel>(*view, "mobile.error")->text().indexOf("did not answer"), -1);
             EXPECT_FALSE(find<QPushButton>(*view, "mobile.generate")->isEnabled());
             step = "the keyring answers";
             macStore->release();
             ASSERT_TRUE(untilPaired()) << host->errorText();
             expectOnly("restored", {});
         }},
        {"the plugin switched off and on while a save waits",
         [&] {
             open();
             ASSERT_NO_FATAL_FAILURE(codeShown());
             ASSERT_NO_FATAL_FAILURE(enrolWithTheStoreHeld());
             host->stop();
             expectOnly("switched off while saving", {"mobile.saving"});
             host->restore();
             expectOnly("switched on while saving", {"mobile.saving"});
             ASSERT_NO_FATAL_FAILURE(saveUnanswered("save unanswered after the switch"));
             step = "the keyring answers";
             macStore->release();
             ASSERT_TRUE(untilPaired()) << host->errorText();
             expectOnly("paired", {});
             EXPECT_TRUE(eventually([&] { return phone->online(); })) << phone->error().value_or("");
         }},
        {"a quit while a save waits",
         [&] {
             open();
             ASSERT_NO_FATAL_FAILURE(codeShown());
             ASSERT_NO_FATAL_FAILURE(enrolWithTheStoreHeld());
             // The program ends: its call is never answered; then it starts again.
             view.reset();
             host->stop();
             host.reset();
             macStore->abandon();
             used = false;
             host = std::make_unique<PhoneLinkHost>("paired-phone", PhoneLinkHost::Environment{macStore, clock, trust, {}});
             host->rememberRevokesIn(defaults);
             open();
             host->restore();
             ASSERT_TRUE(waitFor("mobile.looking"));
             expectOnly("the next start, looking", {"mobile.looking"});
             step = "the keyring answers";
             macStore->release();
             ASSERT_TRUE(eventually([&] { return !host->pairingUnknown() && !host->waitingOnStore(); }));
             expectOnly("the next start, nothing kept", {});
             EXPECT_TRUE(find<QPushButton>(*view, "mobile.generate")->isEnabled());
         }},
    };
    for (const auto& [name, story] : stories) {
        SCOPED_TRACE(name);
        step.clear();
        used = false;
        faults.clear();
        view.reset();
        phone->stop();
        host->stop();
        macStore->release();
        macStore = std::make_shared<Held>();
        defaults = std::make_shared<InMemoryUserDefaults>();
        host = std::make_unique<PhoneLinkHost>("paired-phone", PhoneLinkHost::Environment{macStore, clock, trust, {}});
        host->rememberRevokesIn(defaults);
        phone = std::make_unique<PhoneRemote>(std::make_shared<InMemorySecretStore>(), "phone-simulator", clock, trust);
        story();
        EXPECT_EQ(faults, std::vector<std::string>{});
        if (::testing::Test::HasFatalFailure()) return;
    }
}
