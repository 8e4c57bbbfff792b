#pragma once
// Edits one condition tree in place: a group (all, any or none of further
// conditions) with its header, add menu and one row per member, or a single
// test's controls. Groups nest, each shown by an editor of the same kind.
//
// The editor keeps no copy: it reads the caller's condition through a
// get/set handle and writes every user edit through at once (keystrokes
// included), then redraws from the handle; a redraw never resets a field that
// already shows the value. Rows are keyed by condition id. Main thread only.

#include "Tovrin/WiFi/PlaceSearch.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"
#include "TovrinModel/PlatformCondition.hpp"

#include <QLocale>
#include <QPointer>
#include <QString>
#include <QTime>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QBoxLayout;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTimeEdit;
class QToolButton;
class QVBoxLayout;

namespace tovrin {

class WiFiLocation;

// Two-way access to a condition the caller owns.
struct ConditionHandle {
    std::function<PlatformCondition()> get;
    std::function<void(PlatformCondition)> set;
};

// What the editor needs of the Wi-Fi engine.
struct ConditionEditorServices {
    // Handed to the place picker; none leaves the place button disabled.
    WiFiLocation* location = nullptr;
    // Read afresh each time a menu opens.
    std::function<std::set<std::string>()> screens;
    std::function<std::set<std::string>()> applications;
    std::shared_ptr<PlaceSearch> placeSearch;
    EngineTimerFactory timers = &repeatingQtTimer;

    // The controller's location, screens and running applications, and the
    // offline place search.
    static ConditionEditorServices of(WiFiController& controller);
};

// ---- pure parts ----------------------------------------------------------------

namespace conditionEditing {

// One entry of the "Add condition" menu.
struct AddEntry {
    const char* title;  // English
    PlatformPredicate predicate;
};
std::vector<AddEntry> addEntries();

// The group with a new member (fresh id) last; none when not a group.
std::optional<PlatformCondition> addingMember(const PlatformCondition& group, PlatformPredicate predicate);
// The group with another match and the same members; a condition that is no
// longer a group becomes an empty group.
PlatformCondition withMatch(const PlatformCondition& condition, PlatformMatch match);
// The member with `member`'s id as the group holds it now, else `member`.
PlatformCondition currentMember(const PlatformCondition& group, const PlatformCondition& member);
// The group with the first member of that id replaced; none when absent.
std::optional<PlatformCondition> replacingMember(const PlatformCondition& group, const PlatformCondition& member);
// The group without every member of that id; none when not a group.
std::optional<PlatformCondition> removingMember(const PlatformCondition& group, const Uuid& id);

// The time picker's value for minutes after midnight: none when the minutes
// make no time of day (the picker then shows the current time).
std::optional<QTime> clockTime(std::int64_t minutes);
// Seconds are ignored.
std::int64_t clockMinutes(QTime time);
// The range with its start or end set; none when no longer a time range.
std::optional<PlatformCondition> withClock(const PlatformCondition& condition, QTime time, bool isStart);

// Weekday numbers (1 Sunday … 7 Saturday) of the seven buttons, from the
// locale's first day of the week.
std::array<int, 7> weekdayNumbers(Qt::DayOfWeek firstDay);
QString weekdaySymbol(int number, const QLocale& locale);

// Duplicates dropped, in ascending byte order.
std::vector<std::string> menuEntries(const std::vector<std::string>& names);

// "Radius 1,500 m": always metres, the locale's number.
QString radiusDescription(double radius, const QLocale& locale = QLocale());

}  // namespace conditionEditing

class WiFiConditionEditor final : public QWidget {
    Q_OBJECT

public:
    // `removeGroup` is given only to the editor of a member that is a group.
    WiFiConditionEditor(ConditionHandle condition, WiFiController& controller,
                        std::function<void()> removeGroup = nullptr, QWidget* parent = nullptr);
    WiFiConditionEditor(ConditionHandle condition, ConditionEditorServices services,
                        std::function<void()> removeGroup = nullptr, QWidget* parent = nullptr);
    ~WiFiConditionEditor() override;

    // Reads the handle again (the caller changed the condition itself).
    void refresh();
    // The place picker is open for this editor.
    bool choosingPlace() const { return picker_ != nullptr; }
    WiFiPlacePicker* placePicker() const { return picker_; }

private:
    struct Row;
    enum class Kind { none, group, time, weekdays, place, nearby, power, display, application, process, agent };

    // A nested editor: its handle writes through its parent's and ends in the
    // root's, which redraws the whole tree after every write.
    WiFiConditionEditor(ConditionHandle condition, std::shared_ptr<ConditionEditorServices> services,
                        std::function<void()> removeGroup, QWidget* parent);

    void write(PlatformCondition condition);
    void rebuild(Kind kind);
    void buildGroup();
    void buildTime();
    void buildWeekdays();
    void buildPlace();
    void buildText(Kind kind);
    void buildChoice(Kind kind);
    void buildIdentifier(Kind kind);
    void refreshGroup(const PlatformCondition& condition);
    void refreshValues(const PlatformCondition& condition);
    Row makeRow(const PlatformCondition& member);
    void openPlacePicker();
    QWidget* removeControl(std::function<void()> action, QWidget* parent);
    QToolButton* menuButton(const char* symbol, std::function<std::set<std::string>()> source,
                            std::function<void(const std::string&)> chosen);

    ConditionHandle condition_;
    std::shared_ptr<ConditionEditorServices> services_;
    std::function<void()> removeGroup_;
    Kind kind_ = Kind::none;
    QVBoxLayout* layout_;
    QWidget* body_ = nullptr;
    QPointer<WiFiPlacePicker> picker_;

    // Controls of the case shown (owned by body_).
    QComboBox* match_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<Row> rows_;
    std::vector<QWidget*> dividers_;
    QTimeEdit* start_ = nullptr;
    QTimeEdit* end_ = nullptr;
    std::array<QToolButton*, 7> days_{};
    std::array<int, 7> dayNumbers_{};
    QWidget* placeButton_ = nullptr;
    QLabel* placeTitle_ = nullptr;
    QLabel* placeRadius_ = nullptr;
    QLabel* placeEdit_ = nullptr;
    QLineEdit* text_ = nullptr;
    QComboBox* choice_ = nullptr;
};

}  // namespace tovrin
