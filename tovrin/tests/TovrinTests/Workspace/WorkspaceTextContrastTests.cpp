// Every coloured text of the look is readable on what it is drawn on, in
// both appearances: the look's text colours on the look's grounds as a table,
// and the card and every page of the workspace as painted.

#include "PageTesting.hpp"
#include "TextContrast.hpp"
#include "WorkspaceDesk.hpp"

#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/ModePicker.hpp"
#include "Tovrin/WiFiEngine/WiFiActivityLog.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/PlatformCondition.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <vector>

using namespace tovrin;

namespace {

using tovrin::testing::contrast;
using tovrin::testing::over;
using tovrin::testing::processEvents;
using tovrin::testing::statesUnder;
using tovrin::testing::textsUnder;

// The colours a push button's face takes in the style in use, from its
// lightest to its darkest row, as the style paints it: at rest, under the
// mouse and pressed.
std::vector<QColor> buttonFaces(const QPalette& palette)
{
    std::vector<QColor> faces;
    for (const QStyle::State state : {QStyle::State_None, QStyle::State_MouseOver, QStyle::State_Sunken}) {
        QImage face(80, 28, QImage::Format_RGB32);
        face.fill(palette.color(QPalette::Window));
        QStyleOptionButton option;
        option.rect = face.rect();
        option.palette = palette;
        option.state = QStyle::State_Enabled | QStyle::State_Active | QStyle::State_Raised | state;
        {
            QPainter painter(&face);
            QApplication::style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter);
        }
        // Inside the outline and the inner lines.
        for (int y = 3; y < face.height() - 3; ++y) {
            faces.emplace_back(face.pixel(face.width() / 2, y));
        }
    }
    return faces;
}

}  // namespace

// The look's coloured texts, each on every ground it is drawn on: the
// window, a text field, the fills of rows and cards, a selected row, the map,
// and a push button's face at rest, under the mouse and pressed.
TEST(TextContrast, EachColouredTextOfTheLookOnEachOfItsGroundsInBothAppearances)
{
    captureSystemAppearance();
    for (const auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        const std::string look = appearance == AppAppearance::light ? "light" : "dark";
        apply(appearance);
        const QPalette p = QApplication::palette();
        const QColor window = p.color(QPalette::Window);
        struct Ground {
            std::string name;
            std::vector<QColor> colours;
        };
        const auto fill = [&](qreal opacity) { return over(CardLook::withOpacity(CardLook::primary(p), opacity), window); };
        const std::vector<Ground> page{{"the window", {window}},
                                       {"the sidebar", {CardLook::sidebar(p)}},
                                       {"a text field", {p.color(QPalette::Base)}},
                                       {"a row's fill", {fill(0.06), fill(0.08), fill(0.12)}},
                                       {"a selected row", {over(CardLook::withOpacity(CardLook::blue(p), 0.14), window)}}};
        std::vector<Ground> everywhere = page;
        everywhere.push_back({"a push button", buttonFaces(p)});
        QPalette destructiveButton = p;
        CardLook::makeDestructive(destructiveButton);
        struct Text {
            std::string name;
            QColor ink;
            std::vector<Ground> grounds;
        };
        const std::vector<Text> texts{
            {"primary", CardLook::primary(p), everywhere},
            {"secondary", CardLook::secondary(p), page},
            {"placeholder", p.color(QPalette::PlaceholderText), {{"a text field", {p.color(QPalette::Base)}}}},
            {"link", CardLook::link(p), page},
            {"positive", CardLook::positive(p), page},
            {"warning", CardLook::warning(p), page},
            {"destructive", CardLook::destructive(p), {{"a destructive button", buttonFaces(destructiveButton)}}},
            {"on the accent", CardLook::onAccent(p), {{"the accent", {CardLook::accent(p)}}}},
            // What the style draws on a selection: a list's selected row, a
            // menu's or drop-down's highlighted entry, a day that is on.
            {"selected text",
             p.color(QPalette::HighlightedText),
             {{"the selection", {p.color(QPalette::Active, QPalette::Highlight), p.color(QPalette::Inactive, QPalette::Highlight)}}}},
        };
        for (const Text& text : texts) {
            for (const Ground& ground : text.grounds) {
                for (const QColor& colour : ground.colours) {
                    const QColor ink = over(text.ink, colour);
                    EXPECT_GE(contrast(ink, colour), 4.5)
                        << look << ": " << text.name << " " << ink.name().toStdString() << " on " << ground.name << " "
                        << colour.name().toStdString();
                }
            }
        }
    }
    apply(AppAppearance::system);
}

namespace {

// Every page of the workspace, the Wi-Fi page with each of its tabs.
const std::vector<std::tuple<WorkspacePage, WiFiWorkspaceTab, const char*>> contrastPages{
    {WorkspacePage::scenes, WiFiWorkspaceTab::overview, "scenes"},
    {WorkspacePage::rules, WiFiWorkspaceTab::overview, "rule sets"},
    {WorkspacePage::sleep, WiFiWorkspaceTab::overview, "sleep"},
    {WorkspacePage::wifi, WiFiWorkspaceTab::overview, "Wi-Fi, overview"},
    {WorkspacePage::wifi, WiFiWorkspaceTab::starred, "Wi-Fi, starred"},
    {WorkspacePage::plugins, WiFiWorkspaceTab::overview, "plugins"},
    {WorkspacePage::settings, WiFiWorkspaceTab::overview, "settings"},
    {WorkspacePage::log, WiFiWorkspaceTab::overview, "log"}};

}  // namespace

// The card and every page of the workspace as painted: each label and
// button with text is readable on what lies behind it.
TEST(TextContrast, EveryTextOfTheCardAndOfEveryPageAsPaintedInBothAppearances)
{
    captureSystemAppearance();
    for (const auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        tovrin::testing::WorkspaceDesk w;
        w.showSomethingOnEveryPage();
        choose(appearance, *w.defaults);
        processEvents();
        const std::string look = appearance == AppAppearance::light ? "light: " : "dark: ";

        CardView card(w.model, &w.wifi, [] {});
        card.show();
        processEvents();
        EXPECT_EQ(textsUnder(card), std::vector<std::string>{}) << look << "the card";
        card.hide();

        for (const auto& [page, tab, name] : contrastPages) {
            w.model.setWifiTab(tab);
            QWidget& window = w.open(page);
            EXPECT_EQ(textsUnder(window), std::vector<std::string>{}) << look << name;
            window.close();
            processEvents();
        }
    }
    choose(AppAppearance::system, *std::make_shared<InMemoryUserDefaults>());
}

// Every text on a selected, checked or highlighted ground, as painted: the
// card and every page with each of their states walked (a button under the
// mouse and pressed, checked and not, each option of a mode row chosen, each
// row of a list selected, each entry of a drop-down or menu highlighted),
// the rules page showing a rule whose days are Monday to Friday.
TEST(TextContrast, EverySelectedCheckedAndHighlightedStateAsPaintedInBothAppearances)
{
    captureSystemAppearance();
    // Each option of each mode row chosen in turn.
    const auto modeRows = [](QWidget& window, const tovrin::testing::Measure& measure) {
        for (ModePicker* picker : window.findChildren<ModePicker*>()) {
            if (!picker->isVisibleTo(&window)) {
                continue;
            }
            const int kept = picker->selected();
            for (int i = 0; i < picker->count(); ++i) {
                picker->setSelected(i);
                measure("chosen option", *picker->button(i));
            }
            picker->setSelected(kept);
        }
    };
    for (const auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        tovrin::testing::WorkspaceDesk w;
        w.showSomethingOnEveryPage();
        WiFiPreferences preferences = w.wifi.preferences();
        // Sunday is 1: the working days.
        preferences.sets[0].rules[0].condition = PlatformCondition(PlatformPredicate::group(
            PlatformMatch::all, {PlatformCondition(PlatformPredicate::weekdays({2, 3, 4, 5, 6}))}));
        w.wifi.setPreferences(preferences);
        choose(appearance, *w.defaults);
        processEvents();
        const std::string look = appearance == AppAppearance::light ? "light: " : "dark: ";

        CardView card(w.model, &w.wifi, [] {});
        card.show();
        processEvents();
        EXPECT_EQ(statesUnder(card, modeRows), std::vector<std::string>{}) << look << "the card";
        card.hide();

        for (const auto& [page, tab, name] : contrastPages) {
            w.model.setWifiTab(tab);
            QWidget& window = w.open(page);
            if (page == WorkspacePage::rules) {
                // What the walk must find there.
                auto* monday = window.findChild<QAbstractButton*>(QStringLiteral("weekday2"));
                ASSERT_NE(monday, nullptr) << look;
                EXPECT_TRUE(monday->isChecked()) << look;
                ASSERT_NE(window.findChild<QAbstractItemView*>(), nullptr) << look;
            }
            EXPECT_EQ(statesUnder(window, modeRows), std::vector<std::string>{}) << look << name;
            window.close();
            processEvents();
        }
    }
    choose(AppAppearance::system, *std::make_shared<InMemoryUserDefaults>());
}

// An alert's button that removes something reads red on its face in both
// appearances, as the buttons that open those alerts do, and keeps up when
// the appearance changes with the alert open; its neighbour stays plain.
// Every alert of Tovrin gives that button the destructive role (rule set and
// scene deletion, unstarring, forgetting a password, revoking a phone), and
// the application's style paints by that role.
TEST(TextContrast, AnAlertsDestructiveButtonIsReadableRedInBothAppearances)
{
    captureSystemAppearance();
    QMessageBox alert;
    alert.setText(QStringLiteral("Delete rule set?"));
    auto* remove = alert.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    auto* cancel = alert.addButton(QMessageBox::Cancel);
    alert.setDefaultButton(cancel);
    // A button as painted, inside its outline: its face (the most frequent
    // colour) and its ink (the pixel farthest from the face).
    const auto ink = [&alert](QPushButton* button) {
        const QImage image = alert.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect inside =
            QRect(button->mapTo(&alert, QPoint()), button->size()).adjusted(5, 5, -5, -5).intersected(image.rect());
        std::map<QRgb, int> counts;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                ++counts[image.pixel(x, y)];
            }
        }
        const QColor face(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                              return a.second < b.second;
                          })->first);
        QColor farthest = face;
        for (const auto& [pixel, count] : counts) {
            if (contrast(QColor(pixel), face) > contrast(farthest, face)) {
                farthest = QColor(pixel);
            }
        }
        return std::pair{farthest, face};
    };
    const auto red = [](const QColor& c) { return c.red() > c.green() + 80 && c.red() > c.blue() + 80; };
    for (const auto appearance : {AppAppearance::light, AppAppearance::dark, AppAppearance::light}) {
        apply(appearance);
        alert.show();
        processEvents();
        const std::string look = appearance == AppAppearance::light ? "light: " : "dark: ";
        // At rest, and as the default once the keyboard is on it.
        for (const bool focused : {false, true}) {
            if (focused) {
                remove->setFocus();
                processEvents();
            }
            const auto [removeInk, removeFace] = ink(remove);
            EXPECT_TRUE(red(removeInk)) << look << removeInk.name().toStdString();
            EXPECT_GE(contrast(removeInk, removeFace), 4.5) << look << (focused ? "focused " : "") << removeInk.name().toStdString()
                                                            << " on " << removeFace.name().toStdString();
        }
        cancel->setFocus();
        EXPECT_FALSE(red(ink(cancel).first)) << look << ink(cancel).first.name().toStdString() << " on " << ink(cancel).second.name().toStdString();
    }
    alert.hide();
    apply(AppAppearance::system);
}
