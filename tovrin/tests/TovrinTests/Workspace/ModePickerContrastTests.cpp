// High contrast as drawn, on every mode picker Tovrin shows: the card's
// keep-awake picker, the Wi-Fi card's, the Tailscale panel's and the scene
// editor's. The desktop's setting comes from a settings portal on a private
// session bus, changed as the desktop changes it.

#include "DBusTestSupport.hpp"
#include "PageTesting.hpp"
#include "Pixels.hpp"
#include "WorkspaceDesk.hpp"

#include "Common/Eventually.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Card/WakeControls.hpp"
#include "Tovrin/Look/DesktopSettings.hpp"
#include "Tovrin/Look/ModePicker.hpp"
#include "Tovrin/Tailscale/TailscalePanel.hpp"
#include "Tovrin/WiFi/WiFiPanel.hpp"
#include "Tovrin/Workspace/SceneEditor.hpp"

#include <QImage>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tovrin;

namespace {

using tovrin::testing::changedArea;
using tovrin::testing::drawn;
using tovrin::testing::pixelsNear;
using tovrin::testing::processEvents;

// The top-trailing corner of a picker's button, where its badge lies, in the
// picker's coordinates.
QRect badgeCorner(ModePicker& picker, int index)
{
    ModeButton* button = picker.button(index);
    const int side = 16;
    return QRect(button->mapTo(&picker, QPoint(button->width() - side, 0)), QSize(side, side));
}

}  // namespace

// With high contrast on, the selected option of every picker carries a badge
// drawn in its ink, in its top-trailing corner and nowhere else; switched off
// again, every picker draws as before, to the pixel.
TEST(ModePickerContrast, HighContrastBadgesTheSelectedOptionOfEveryPicker)
{
    using namespace tovrin::dbustesting;
    const QString portable = "org.freedesktop.appearance";
    PrivateBus bus(false);
    ASSERT_TRUE(bus.isConnected());
    SettingsPortal portal(bus);
    ASSERT_TRUE(portal.started());
    ASSERT_TRUE(portal.change(portable, "contrast", QVariant::fromValue(0u)));
    DesktopContrast::follow(bus.connection());
    // However the test ends, the tests after it see no desktop setting.
    const std::unique_ptr<DesktopContrast> followed(DesktopContrast::current());
    DesktopContrast* contrast = DesktopContrast::current();
    ASSERT_NE(contrast, nullptr);
    ASSERT_TRUE(tovrin::testing::eventually([&] { return contrast->state() == DesktopContrast::State::off; }));

    {
        tovrin::testing::WorkspaceDesk w;
        w.showSomethingOnEveryPage();
        CardView card(w.model, &w.wifi, [] {});
        card.show();
        QWidget window;
        window.resize(760, 560);
        window.show();
        SceneEditor editor(PlatformScene("Desk", w.wifi.preferences().sets.front().id), w.wifi,
                           [](const PlatformScene&) {}, &window);
        editor.open();
        processEvents();

        struct Picker {
            const char* what;
            std::function<ModePicker*()> find;
        };
        const auto inside = [](auto* owner, const char* name) -> ModePicker* {
            return owner == nullptr ? nullptr : owner->template findChild<ModePicker*>(name);
        };
        const std::vector<Picker> pickers{
            {"the card's keep-awake picker", [&] { return inside(card.findChild<WakeControls*>(), "wake.mode"); }},
            {"the Wi-Fi card's picker", [&] { return inside(card.findChild<WiFiPanel*>(), "wifi.mode"); }},
            {"the Tailscale panel's picker", [&] { return inside(card.findChild<TailscalePanel*>(), "tailscaleMode"); }},
            {"the scene editor's picker", [&] { return inside(&editor, "sceneEditor.switchMode"); }},
        };
        std::vector<QImage> plain;
        for (const auto& p : pickers) {
            ModePicker* picker = p.find();
            ASSERT_NE(picker, nullptr) << p.what;
            ASSERT_GE(picker->selected(), 0) << p.what;
            ASSERT_TRUE(picker->isVisibleTo(picker->window())) << p.what;
            plain.push_back(drawn(*picker));
        }

        ASSERT_TRUE(portal.change(portable, "contrast", QVariant::fromValue(1u)));
        for (std::size_t i = 0; i < pickers.size(); ++i) {
            ModePicker* picker = pickers[i].find();
            SCOPED_TRACE(pickers[i].what);
            QImage badged;
            ASSERT_TRUE(tovrin::testing::eventually([&] {
                badged = drawn(*picker);
                return !changedArea(plain[i], badged).isEmpty();
            })) << "high contrast on, it draws as before";
            const QRect changed = changedArea(plain[i], badged);
            const QRect corner = badgeCorner(*picker, picker->selected());
            EXPECT_TRUE(corner.contains(changed)) << "changed: " << changed.x() << "," << changed.y() << " "
                                                  << changed.width() << "x" << changed.height();
            // The selected option's ink is white, on its blue.
            ModeButton* selected = picker->button(picker->selected());
            const QRect place = tovrin::testing::badgePlace(*selected).translated(selected->mapTo(picker, QPoint()));
            EXPECT_GE(pixelsNear(badged, place, Qt::white, 80), 6) << "no badge in the ink";
            EXPECT_EQ(pixelsNear(plain[i], place, Qt::white, 80), 0) << "the corner was not empty before";
        }

        ASSERT_TRUE(portal.change(portable, "contrast", QVariant::fromValue(0u)));
        for (std::size_t i = 0; i < pickers.size(); ++i) {
            ModePicker* picker = pickers[i].find();
            EXPECT_TRUE(tovrin::testing::eventually([&] { return changedArea(plain[i], drawn(*picker)).isEmpty(); }))
                << pickers[i].what << ": high contrast off, the badge stays";
        }
        editor.reject();
        processEvents();
    }
}
