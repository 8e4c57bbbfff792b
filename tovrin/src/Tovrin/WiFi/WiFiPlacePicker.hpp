#pragma once
// The sheet in which the user chooses a place condition's circle: a centre
// pinned by a click on the map, a search result, the current location or
// typed coordinates, a radius in metres and an optional name. "Use this
// location" hands the place to `onSave` and closes; "Cancel" closes.
//
// Main thread only. The search runs on a worker (PlaceSearch); a late answer
// of a search that is no longer current is dropped. The current-location
// lookup checks the fix at once and after each 0.5-second wait, giving up
// after the 30th wait.

#include "Tovrin/WiFi/PlaceMap.hpp"
#include "Tovrin/WiFi/PlaceSearch.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/PlatformCondition.hpp"

#include <QDialog>
#include <QLocale>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QProgressBar;
class QVBoxLayout;
class QWidget;

namespace tovrin {

class WiFiLocation;

// ---- pure parts ----------------------------------------------------------------

// After trimming spaces and tabs (not line breaks) and reading "," as ".",
// the whole text is one finite decimal number (a leading "+" allowed, no
// hexadecimal).
std::optional<double> parseDecimal(std::string_view text);
// The radius field's first text: the locale's number without grouping and
// with 0 to 12 fraction digits.
QString radiusFieldText(double radius, const QLocale& locale);
// The shortest text that reads back as the same number, with a point.
std::string coordinateText(double value);
// The place "Use this location" would save.
std::optional<PlatformPlace> selectedPlace(const std::optional<PlatformPlace>& draft, const QString& radius,
                                           const QString& name);
// The typed coordinate, when both texts are numbers in range.
std::optional<MapCoordinate> enteredCoordinate(const QString& latitude, const QString& longitude);

class WiFiPlacePicker final : public QDialog {
    Q_OBJECT

public:
    static constexpr double defaultRadius = 250;
    static constexpr std::chrono::milliseconds locatingWait{500};
    static constexpr int locatingWaits = 30;

    WiFiPlacePicker(std::optional<PlatformPlace> place, WiFiLocation& location,
                    std::function<void(PlatformPlace)> onSave, std::shared_ptr<PlaceSearch> search,
                    EngineTimerFactory timers = &repeatingQtTimer, QWidget* parent = nullptr);
    ~WiFiPlacePicker() override;

    // State, for tests.
    const std::optional<PlatformPlace>& draft() const { return draft_; }
    std::optional<PlatformPlace> selected() const;
    std::optional<MapCoordinate> enteredCoordinate() const;
    bool locating() const { return locating_; }
    bool searching() const { return search_ != nullptr; }
    const std::optional<QString>& notice() const { return notice_; }
    const std::vector<PlaceSearchItem>& results() const { return results_; }
    PlaceMap* map() const { return map_; }

protected:
    void done(int result) override;

private:
    void select(MapCoordinate coordinate, std::optional<QString> name);
    void startSearch();
    void cancelSearch();
    void setLocating(bool locating);
    void startLookup();
    void stopLookup();
    // One check of the lookup; true when it ended.
    bool checkLocation();
    void waited();
    void setNotice(std::optional<QString> notice);
    void showResults();
    void refresh();

    WiFiLocation& location_;
    std::function<void(PlatformPlace)> onSave_;
    std::shared_ptr<PlaceSearch> placeSearch_;
    EngineTimerFactory timers_;

    std::optional<PlatformPlace> draft_;
    std::shared_ptr<PlaceSearchRun> search_;
    // Counts searches; an answer of an earlier number is dropped.
    std::uint64_t searchNumber_ = 0;
    std::uint64_t answered_ = 0;
    std::vector<PlaceSearchItem> results_;
    std::optional<QString> notice_;
    bool locating_ = false;
    std::unique_ptr<EngineTimer> lookupTimer_;
    int lookupWaits_ = 0;
    // Counts lookups; a wait of an ended one is ignored.
    std::uint64_t lookupNumber_ = 0;

    QLineEdit* query_;
    QPushButton* searchButton_;
    QPushButton* currentButton_;
    QProgressBar* progress_;
    QWidget* noticeRow_;
    QLabel* noticeLabel_;
    QPushButton* settingsButton_;
    PlaceMap* map_;
    QScrollArea* resultPanel_;
    QWidget* resultList_;
    QVBoxLayout* resultRows_;
    QLineEdit* name_;
    QLineEdit* radius_;
    QToolButton* precision_;
    QWidget* precisionBox_;
    QLineEdit* latitude_;
    QLineEdit* longitude_;
    QPushButton* apply_;
    QPushButton* save_;
};

}  // namespace tovrin
