#pragma once
// What the desktop asks of an application's looks that Qt 6.4 does not
// report: high contrast and reduced motion. The desktop portal's Settings
// (org.freedesktop.portal.Settings on the session bus) tells both; each is
// asked without blocking and followed as it changes, from the portal that
// owns the name whenever it started (before Tovrin or after, or again after a
// restart, when it is asked afresh). Until an answer comes,
// and where nothing answers, the answer is no; where no portal tells it,
// Tovrin says so once, at start ("Tovrin: not available: ..."). A portal that
// owns its name but answers late (its backend slow) is not absent: nothing is
// said of it, it is not asked again while its answer is awaited, and that
// answer is used whenever it comes (unless a change was heard since).

#include "TovrinPlatform/BusServices.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {

// One yes-or-no the desktop may tell in several settings, asked in order:
// the first that answers decides, and a later one never overrides it.
class DesktopSetting : public QObject {
    Q_OBJECT
public:
    enum class State { asking, unavailable, off, on };

    // A setting that tells it, and what its value says (none: a value it
    // does not know, as if the setting were absent).
    struct Source {
        QString group;
        QString key;
        std::optional<bool> (*says)(const QVariant& value);
    };

    State state() const { return state_; }
    bool on() const { return state_ == State::on; }

    // What one setting says: none when it is not one of the sources, or
    // holds something else than expected.
    std::optional<bool> meaning(const QString& group, const QString& key, const QVariant& value) const;

signals:
    void changed();

protected:
    // `missing`: what the start-up line says when no portal tells it.
    DesktopSetting(const QDBusConnection& bus, std::vector<Source> sources, std::string missing, QObject* parent);

private slots:
    // The portal's SettingChanged(ssv), as it comes: a slot typed with
    // QDBusVariant would need that type known to Qt by name before connect(),
    // which nothing guarantees at start, and connect() then fails silently.
    void settingChanged(const QDBusMessage& message);

private:
    std::optional<std::size_t> sourceIndex(const QString& group, const QString& key) const;
    // Asks the sources in order from `source`; `round` names the asking, so
    // an answer to an older one is dropped.
    void ask(std::size_t source, bool oldMethod, unsigned round);
    void askAgain();
    void settle(State state, std::size_t source);

    QDBusConnection bus_;
    LateService portal_;
    std::vector<Source> sources_;
    std::string missing_;
    State state_ = State::asking;
    // The source the answer came from.
    std::size_t answeredBy_ = 0;
    unsigned round_ = 0;
    // Changes heard; an answer asked for before the latest one is stale.
    unsigned changes_ = 0;
    // Owners the portal's name has had since: a call to an earlier one is
    // not awaited for the new one.
    unsigned owner_ = 0;
    // The latest asking ended without an answer (the portal's own wait ran
    // out): asked again once the portal answers.
    bool stalled_ = false;
};

// Whether the desktop asks for high contrast, so that a selection is shown
// by more than its colour: first the portable "org.freedesktop.appearance"
// "contrast" (1 asks for high contrast), then, from portals older than that
// key, GNOME's own "high-contrast" switch and its "HighContrast" theme.
class DesktopContrast final : public DesktopSetting {
    Q_OBJECT
public:
    explicit DesktopContrast(const QDBusConnection& bus, QObject* parent = nullptr);

    bool high() const { return on(); }

    // The application's, made by `follow`; none before (no display, tests).
    static DesktopContrast* current();
    // Starts following the desktop on `bus`, in place of any earlier one.
    static void follow(const QDBusConnection& bus);
};

// Whether the desktop asks for less motion, which stills the card's running
// dot and opens the workspace without its morph: first the portable
// "org.freedesktop.appearance" "reduced-motion" (1 asks for it), then the
// desktop's own switch: GNOME's "enable-animations" off, or KDE's animation
// speed factor at 0 (KDE's first on a KDE desktop, where GNOME's may answer
// too but is not the one the person sets).
class DesktopMotion final : public DesktopSetting {
    Q_OBJECT
public:
    // `desktop`: XDG_CURRENT_DESKTOP's value.
    DesktopMotion(const QDBusConnection& bus, const QString& desktop, QObject* parent = nullptr);

    bool reduced() const { return on(); }

    static DesktopMotion* current();
    static void follow(const QDBusConnection& bus);
};

// Whether the desktop asks for reduced motion (DesktopMotion); off where
// nothing says.
bool systemReduceMotion();

}  // namespace tovrin
