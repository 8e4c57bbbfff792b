#pragma once
// What the Wi-Fi automation decided and did, and the Tailscale keeper's
// events: a short list of time-stamped entries, newest first, kept in user
// defaults so that it survives restarts; and the view of the workspace's log
// page over it.
//
// Confined to the main thread. Every record rewrites the whole list in user
// defaults synchronously.

#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinModel/SystemLog.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinModel/Uuid.hpp"

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace tovrin {

class WiFiActivityLog final : public QObject {
    Q_OBJECT

public:
    struct Entry {
        Uuid id;             // fresh and random per entry
        ReferenceDate date;  // when it was recorded
        std::string event;   // a short English phrase; also the suffix of its display key
        std::string detail;  // free text; may be empty

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    using Clock = std::function<ReferenceDate()>;

    static constexpr std::string_view key = "wifi.activityLog.v1";
    // Where a stored value that does not decode is copied before the first
    // record replaces it, so an unreadable history is never silently lost.
    static constexpr std::string_view unreadableKey = "wifi.activityLog.v1.unreadable";
    // Entries kept after a record.
    static constexpr std::size_t capacity = 200;

    // Loads the stored list: none stored, or a value that does not decode,
    // gives an empty list; a list read is kept as it is (order and length).
    WiFiActivityLog(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<SystemLog> systemLog,
                    Clock clock = &ReferenceClock::now, QObject* parent = nullptr);

    // Records one entry now, at the front, keeps the newest `capacity` and
    // stores the whole list. Never fails: a list that cannot be encoded is
    // kept in memory only.
    void record(std::string_view event, std::string_view detail);

    const std::vector<Entry>& entries() const { return entries_; }

    // The stored form of a list, and its strict reading (every element needs
    // "id", "date", "event" and "detail" of their types; other keys are
    // ignored). Encoding fails on a date that is not finite.
    static std::optional<std::string> encode(const std::vector<Entry>& entries);
    static std::optional<std::vector<Entry>> decode(std::string_view stored);

signals:
    // Announced after each change of entries(): once for the new entry, and
    // once more when the oldest were cut.
    void entriesChanged();

private:
    void load();
    void keepUnreadableAside();
    void store();

    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<SystemLog> systemLog_;
    Clock clock_;
    std::vector<Entry> entries_;
    // The stored value did not decode and has not been copied aside yet.
    bool unreadableStored_ = false;
};

// The log page: "No activity yet." when empty, else one row per entry, newest
// at the top: the date, then the event's display text and the detail below it.
class WiFiLogView final : public QWidget {
    Q_OBJECT

public:
    explicit WiFiLogView(WiFiActivityLog* log, QWidget* parent = nullptr);

    // Re-reads the log.
    void refresh();

    // The date as a row shows it: the locale's abbreviated date (day, short
    // month name and year in the locale's order), and the time with seconds.
    static QString dateText(ReferenceDate date, const QLocale& locale);
    // The event's display text: its translation under "wifi." + event, else
    // the event itself.
    static QString eventText(const std::string& event);

private:
    QWidget* makeRow(const WiFiActivityLog::Entry& entry, const QFont& dateFont) const;

    QPointer<WiFiActivityLog> log_;
    QStackedLayout* stack_ = nullptr;
    QLabel* empty_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
};

}  // namespace tovrin
