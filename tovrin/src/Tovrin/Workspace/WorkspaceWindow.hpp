#pragma once
// The workspace window's content: a sidebar (the panel header and the seven
// pages) beside the page chosen in the panel model. The page shown lives in
// the model, so the card and the window agree on it; each page is built anew
// when it is chosen, once no sheet holds the window (`heldBySheet`). The window reports to the model whether the agent
// status is on screen: when the sleep page shows, and when it stops showing
// because another page was chosen or the window hid (minimising is not
// hiding).

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"

#ifndef Q_MOC_RUN
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/WorkspacePage.hpp"
#include "TovrinModel/Uuid.hpp"
#include "TovrinModel/UserDefaults.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>
#endif

class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QVBoxLayout;

namespace tovrin {

class PanelHeader;
class CardModel;
class Switch;
class WiFiController;

// One page of the sidebar: symbol and title; the shown page is tinted.
class SidebarRow final : public QAbstractButton {
    Q_OBJECT
public:
    SidebarRow(WorkspacePage page, QWidget* parent = nullptr);
    WorkspacePage page() const { return page_; }
    void setShown(bool shown);
    bool shown() const { return shown_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}

private:
    WorkspacePage page_;
    bool shown_ = false;
};

// The segmented appearance chooser: shows the stored choice, stores and
// applies a new one at once.
class AppearancePicker final : public QWidget {
    Q_OBJECT
public:
    AppearancePicker(std::shared_ptr<UserDefaults> defaults, QWidget* parent = nullptr);
    void refresh();
    AppAppearance selection() const;

private:
    std::shared_ptr<UserDefaults> defaults_;
    QButtonGroup* group_;
};

// The settings page: appearance, login item, scan interval when disconnected.
class WorkspaceSettingsPage final : public QWidget {
    Q_OBJECT
public:
    WorkspaceSettingsPage(WiFiController& controller, CardModel& model, std::shared_ptr<UserDefaults> defaults,
                          QWidget* parent = nullptr);
    void refresh();

private:
    WiFiController& controller_;
    CardModel& model_;
    Switch* login_;
    QComboBox* interval_;
};

// The Wi-Fi page: two exclusive tab buttons bound to the panel model's Wi-Fi
// tab, then the connection overview or the starred networks library. The
// tab's content is built anew each time its tab shows. The window tells it
// which tab to show (a click asks the model, which the window follows).
class WiFiWorkspacePage final : public QWidget {
    Q_OBJECT
public:
    using Edit = std::function<void(std::optional<Uuid> rule)>;

    WiFiWorkspacePage(WiFiController& controller, CardModel& model, Edit edit, QWidget* parent = nullptr);
    // Shows `tab`, its button checked.
    void showTab(WiFiWorkspaceTab tab);
    WiFiWorkspaceTab shownTab() const { return *built_; }
    QWidget* content() const { return content_; }

private:
    WiFiController& controller_;
    CardModel& model_;
    Edit edit_;
    QButtonGroup* tabs_;
    QVBoxLayout* host_;
    QPointer<QWidget> content_;
    std::optional<WiFiWorkspaceTab> built_;
};

class WorkspaceWindow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int sidebarWidth = 262;

    WorkspaceWindow(WiFiController* controller, CardModel* model, std::shared_ptr<UserDefaults> defaults,
                     QWidget* parent = nullptr);
    ~WorkspaceWindow() override;

    // The rule set opened for editing, the selected rule, and the set whose
    // deletion is being confirmed: the rules page's, kept here so they
    // outlive it. The confirmation names its set by id: it holds only while
    // that set is the one shown, and is dropped when another is shown.
    std::optional<Uuid> settingsSet;
    std::optional<Uuid> selectedRule;
    std::optional<Uuid> confirmDeleteSet;
    // Shows the set of that id (empty or gone: none) with its first rule; a
    // confirmation asked for another set is dropped.
    void editSet(std::optional<Uuid> set);
    // Selects the first rule of the shown set, or none.
    void chooseFirstRule();

    PanelHeader* header() const { return header_; }
    const std::vector<SidebarRow*>& sidebarRows() const { return rows_; }
    QWidget* page() const { return page_; }
    // Re-reads the model: the page shown and the sidebar's tint.
    void refresh();
    // The password sheet on screen, if any.
    WiFiPasswordEditor* passwordSheet() const { return sheet_; }
    // Whether the window's owner hid this sheet with the window: it is still
    // open, and holds the window as one on screen does.
    std::function<bool(const QWidget* sheet)> hiddenWithWindow;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A sheet is window-modal: while one is open over the window (on screen,
    // or hidden with it) the window keeps its page, its Wi-Fi tab and the
    // sheet in front, whoever asks for another page or sheet. True while
    // one is; what was asked meanwhile stays asked (in the model, in the
    // controller) and is shown once the last sheet closes.
    bool heldBySheet();
    // A sheet closed or went: what was asked meanwhile is shown.
    void sheetClosed();
    void showPage(WorkspacePage page);
    QWidget* makePage(WorkspacePage page);
    void updateObservation();
    // Shows the password sheet while the controller asks for one.
    void presentPasswordSheet();
    // The rules page goes to the set in force whenever another is chosen.
    void followSelectedSet();
    void refreshRulesPage();

    QPointer<WiFiController> controller_;
    QPointer<CardModel> model_;
    std::shared_ptr<UserDefaults> defaults_;
    PanelHeader* header_ = nullptr;
    std::vector<SidebarRow*> rows_;
    QVBoxLayout* pageHost_;
    QPointer<QWidget> page_;
    // The sheets watched for their closing, to let go of when the window goes.
    std::vector<QPointer<QWidget>> watchedSheets_;
    std::optional<WorkspacePage> built_;
    bool observing_ = false;
    QPointer<WiFiPasswordEditor> sheet_;
    std::optional<Uuid> followedSelection_;
};

}  // namespace tovrin
