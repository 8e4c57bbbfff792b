// A control looks as it acts: a button that removes something is red while
// it can be pressed, and looks as every disabled button does while it
// cannot, light, dark and under a desktop's high contrast.

#include "ButtonLooks.hpp"
#include "PageTesting.hpp"
#include "Pixels.hpp"
#include "WidgetTesting.hpp"

#include "Common/Eventually.hpp"
#include "Common/HeldSecretStore.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "TovrinModel/WiFiPasswordStore.hpp"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tovrin;

namespace {

using tovrin::testing::buttonInk;
using tovrin::testing::drawn;
using tovrin::testing::eventually;
using tovrin::testing::expectLooksDisabled;
using tovrin::testing::processEvents;
using tovrin::testing::reddish;

}  // namespace

// While a save is under way the whole sheet is disabled, "Forget saved
// password" with it: no longer red, in the grey of the disabled "Import"
// beside it.
TEST(DisabledLook, ThePasswordSheetsForgetButtonDuringASave)
{
    for (const auto& look : tovrin::testing::buttonLooks()) {
        SCOPED_TRACE(look.name);
        look.apply();
        auto store = std::make_shared<tovrin::testing::HeldSecretStore>();
        auto passwords =
            std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), store);
        ASSERT_TRUE(passwords->save("kept", "Home"));
        WiFiPasswordEditor sheet("Home", [](bool) {}, {passwords, nullptr});
        sheet.show();
        ASSERT_TRUE(eventually([&] { return !sheet.checking(); }));
        processEvents();
        auto* forget = sheet.findChild<QPushButton*>("passwordSheet.forget");
        ASSERT_NE(forget, nullptr);
        ASSERT_TRUE(forget->isVisible() && forget->isEnabled());
        const QImage enabled = drawn(*forget);
        EXPECT_TRUE(reddish(buttonInk(*forget).ink)) << buttonInk(*forget).ink.name().toStdString();

        store->hold();
        sheet.findChild<QLineEdit*>("passwordSheet.password")->setText("new");
        sheet.findChild<QPushButton*>("passwordSheet.save")->click();
        ASSERT_TRUE(sheet.working());
        processEvents();
        expectLooksDisabled(*forget, enabled, "Forget saved password, during a save");
        // The ordinary button beside it, disabled by the same save.
        auto* import = sheet.findChild<QPushButton*>("passwordSheet.import");
        ASSERT_FALSE(import->isEnabled());
        EXPECT_TRUE(tovrin::testing::near(buttonInk(*forget).ink, buttonInk(*import).ink))
            << buttonInk(*forget).ink.name().toStdString() << " beside " << buttonInk(*import).ink.name().toStdString();
        store->release();
        ASSERT_TRUE(eventually([&] { return !sheet.working(); }));
    }
    apply(AppAppearance::system);
}

// The destructive button of an alert (deleting a rule set or a scene,
// unstarring, forgetting, revoking), painted red by the application's style
// by its role: disabled, it is painted as any disabled button.
TEST(DisabledLook, AnAlertsDestructiveButton)
{
    QMessageBox alert;
    alert.setText(QStringLiteral("Delete scene?"));
    auto* remove = alert.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    auto* cancel = alert.addButton(QMessageBox::Cancel);
    alert.setDefaultButton(cancel);
    for (const auto& look : tovrin::testing::buttonLooks()) {
        SCOPED_TRACE(look.name);
        look.apply();
        alert.show();
        processEvents();
        const QImage enabled = drawn(*remove);
        EXPECT_TRUE(reddish(buttonInk(*remove).ink)) << buttonInk(*remove).ink.name().toStdString();
        remove->setEnabled(false);
        processEvents();
        expectLooksDisabled(*remove, enabled, "the alert's Delete, disabled");
        remove->setEnabled(true);
    }
    alert.hide();
    apply(AppAppearance::system);
}
