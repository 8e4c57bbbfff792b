#pragma once
// The workspace window's "Rule sets" page: left the rule-set picker, the
// shown set's name and delete button, its rules in priority order with the
// add, remove and move buttons, and "Add rule set"; right the editor of the
// selected rule. Every edit is written at once into the Wi-Fi controller's
// preferences, which stores the whole document.
//
// Which set is shown, which rule is selected and whether the delete
// confirmation is up belong to the window (WorkspaceWindow), which outlives
// this page; the page reads and writes them there. Sets and rules are found
// by id when a write happens: a write whose target has gone is dropped, and a
// click drawn for an entry that has moved or gone changes nothing.

#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "Tovrin/WiFi/WiFiRuleEditor.hpp"

#ifndef Q_MOC_RUN
#include "TovrinModel/Uuid.hpp"
#include "TovrinModel/WiFiPreferences.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#endif

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QToolButton;
class QHBoxLayout;
class QMimeData;

namespace tovrin {

class CardModel;
class WiFiController;
class WorkspaceWindow;

// ---- pure parts -------------------------------------------------------------------

namespace rulesEditing {

// The set with that id among the preferences' sets; none when absent.
const WiFiRuleSet* findSet(const WiFiPreferences& preferences, const std::optional<Uuid>& id);
// The id of the first rule of that set; none when the set is absent or empty.
std::optional<Uuid> firstRule(const WiFiPreferences& preferences, const std::optional<Uuid>& set);
// The preferences with the set of `set.id` replaced and nothing else
// changed; none when no set has that id.
std::optional<WiFiPreferences> replacingSet(WiFiPreferences preferences, const WiFiRuleSet& set);
// The preferences without the set `shown`; when that was the set in force
// (both empty counts), the first remaining set is. None below two sets.
std::optional<WiFiPreferences> deletingSet(WiFiPreferences preferences, const std::optional<Uuid>& shown);

// The entries at `from` taken out and put back, in their old order, in front
// of the entry that stood at `to` (at the end when `to` is the size).
template <typename T>
std::vector<T> moving(const std::vector<T>& list, const std::set<std::size_t>& from, std::size_t to)
{
    std::vector<T> before;
    std::vector<T> moved;
    std::vector<T> after;
    for (std::size_t i = 0; i < list.size(); ++i) {
        (from.contains(i) ? moved : i < to ? before : after).push_back(list[i]);
    }
    before.insert(before.end(), moved.begin(), moved.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

}  // namespace rulesEditing

// ---- the rules list ---------------------------------------------------------------

// Rows "01 Name": the number is drawn, not read out; a switched-off rule is
// drawn faint. Rows are dragged within the list; a drop moves the rules
// dragged in front of the row at the drop position and reports the new id
// order, and the list is then drawn again from the preferences. A row is
// chosen by a click or the keyboard, never by the press that starts a drag:
// the selection is the page's, by rule id, and a drag only moves rows.
class RuleList final : public FocusFramedList {
    Q_OBJECT
public:
    static constexpr int idRole = Qt::UserRole;
    static constexpr int numberRole = Qt::UserRole + 1;
    static constexpr int opacityRole = Qt::UserRole + 2;
    static constexpr const char* idsMimeType = "application/x-tovrin-rule-ids";

    explicit RuleList(QWidget* parent = nullptr);
    // Rebuilds the rows; returns false when they already show these rules.
    bool showRules(const std::vector<WiFiRule>& rules);
    std::vector<Uuid> ids() const;

    // The new order after a drop.
    std::function<void(std::vector<Uuid>)> onReordered;
    // A drag from this list has ended, dropped or not.
    std::function<void()> onDragEnded;
    // Whether a mouse press is being handled now.
    bool pressing() const { return pressing_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    // The rows dragged are never removed here: the list is drawn again
    // from the preferences.
    void startDrag(Qt::DropActions supportedActions) override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void takeRows(QDropEvent* event);
    std::vector<std::tuple<Uuid, std::string, bool>> shown_;
    bool pressing_ = false;
};

// ---- the page ---------------------------------------------------------------------

class WiFiRulesPage final : public QWidget {
    Q_OBJECT
public:
    static constexpr int columnMinimum = 175;
    static constexpr int columnIdeal = 204;
    static constexpr int columnMaximum = 265;

    WiFiRulesPage(WorkspaceWindow& view, WiFiController& controller, CardModel& model, QWidget* parent = nullptr);

    // Redraws from the preferences and the window's rules state.
    void refresh();
    WiFiRuleEditor* editor() const { return editor_; }
    QMessageBox* deleteAlert() const { return alert_; }

    // The shown set (the window's `settingsSet`) as it is stored now.
    const WiFiRuleSet* editedSet() const;

    // The page's actions, as its controls call them.
    void chooseSet(const std::optional<Uuid>& id);
    void renameSet(const std::string& name);
    void addRuleSet();
    void askDeleteSet();
    // "Delete" in the confirmation: deletes the set it was asked for while
    // that is still the shown set, then shows the set in force.
    void deleteShownSet();
    void addRule();
    void removeSelectedRule();
    void selectRule(const std::optional<Uuid>& id);
    // Exchanges the rule with its neighbour `offset` places away.
    void moveRule(const Uuid& rule, int offset);
    // The rules of the shown set in this id order (a drop).
    void reorderRules(const std::vector<Uuid>& order);
    void openStarredWiFi();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Writes the shown set changed by `edit`; nothing when it has gone.
    void changeSet(const std::function<bool(WiFiRuleSet&)>& edit);
    void refreshPicker();
    void refreshEditor(const WiFiRuleSet* set);
    void showDeleteAlert();
    // Closes the confirmation without acting.
    void dropDeleteAlert();

    WorkspaceWindow& view_;
    QPointer<WiFiController> controller_;
    QPointer<CardModel> model_;

    QSplitter* split_;
    QComboBox* picker_;
    std::vector<std::pair<Uuid, std::string>> pickerShown_;
    QWidget* edited_;
    QLineEdit* setName_;
    QToolButton* deleteSet_;
    RuleList* list_;
    QToolButton* removeRule_;
    QHBoxLayout* buttons_;
    QPointer<QWidget> move_;
    // The rule, its place and the number of rules the move buttons are for.
    std::optional<std::tuple<Uuid, std::size_t, std::size_t>> moveShown_;
    QScrollArea* pane_;
    QLabel* hint_;
    QPointer<WiFiRuleEditor> editor_;
    QPointer<QMessageBox> alert_;
};

}  // namespace tovrin
