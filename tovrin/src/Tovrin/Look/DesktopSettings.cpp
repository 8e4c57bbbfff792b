#include "Tovrin/Look/DesktopSettings.hpp"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QProcessEnvironment>

#include <cmath>
#include <cstdio>
#include <utility>

namespace tovrin {

namespace {

const QString settingsPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString settingsPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsPortalInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The portal's older Read wraps the value in one more variant.
QVariant unwrappedSetting(QVariant value)
{
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

bool isWholeSetting(const QVariant& value)
{
    return value.metaType() == QMetaType::fromType<uint>() || value.metaType() == QMetaType::fromType<int>();
}

// The portable keys: 0 no preference, 1 asks for it; other values are
// treated as no preference, as the portal documents.
std::optional<bool> portableChoice(const QVariant& value)
{
    if (isWholeSetting(value)) {
        return value.toUInt() == 1;
    }
    return std::nullopt;
}

std::optional<bool> switchedOn(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<bool>()) {
        return value.toBool();
    }
    return std::nullopt;
}

std::optional<bool> highContrastTheme(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QString>()) {
        return value.toString().contains(QLatin1String("HighContrast"), Qt::CaseInsensitive);
    }
    return std::nullopt;
}

std::optional<bool> animationsOff(const QVariant& value)
{
    if (const auto on = switchedOn(value)) {
        return !*on;
    }
    return std::nullopt;
}

// KDE's AnimationDurationFactor: 0 switches animations off, more slows or
// quickens them. Its portal hands kdeglobals' entries on as they are
// written, text, so a number in text counts as well.
std::optional<bool> noAnimationTime(const QVariant& value)
{
    bool number = false;
    double factor = 0;
    if (value.metaType() == QMetaType::fromType<double>() || isWholeSetting(value)) {
        factor = value.toDouble(&number);
    } else if (value.metaType() == QMetaType::fromType<QString>()) {
        factor = value.toString().trimmed().toDouble(&number);
    }
    if (!number || !std::isfinite(factor) || factor < 0) {
        return std::nullopt;
    }
    return factor == 0;
}

QPointer<DesktopContrast>& currentContrast()
{
    static QPointer<DesktopContrast> contrast;
    return contrast;
}

QPointer<DesktopMotion>& currentMotion()
{
    static QPointer<DesktopMotion> motion;
    return motion;
}

std::vector<DesktopSetting::Source> motionSources(const QString& desktop)
{
    std::vector<DesktopSetting::Source> sources{
        {QStringLiteral("org.freedesktop.appearance"), QStringLiteral("reduced-motion"), &portableChoice},
        {QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), &animationsOff},
        {QStringLiteral("org.kde.kdeglobals.KDE"), QStringLiteral("AnimationDurationFactor"), &noAnimationTime},
    };
    if (desktop.split(u':').contains(QStringLiteral("KDE"), Qt::CaseInsensitive)) {
        std::swap(sources[1], sources[2]);
    }
    return sources;
}

}  // namespace

// ---- one setting -----------------------------------------------------------------

DesktopSetting::DesktopSetting(const QDBusConnection& bus, std::vector<Source> sources, std::string missing,
                               QObject* parent)
    : QObject(parent), bus_(bus), portal_(bus_, settingsPortalService), sources_(std::move(sources)),
      missing_(std::move(missing))
{
    if (!bus_.isConnected()) {
        settle(State::unavailable, sources_.size());
        return;
    }
    // Given the portal's name, Qt takes the signal from whichever connection
    // owns it, as owners come and go.
    if (!bus_.connect(settingsPortalService, settingsPortalPath, settingsPortalInterface,
                      QStringLiteral("SettingChanged"), QStringLiteral("ssv"), this,
                      SLOT(settingChanged(QDBusMessage)))) {
        std::fprintf(stderr, "Tovrin: not available: the desktop portal's announcements of changed settings.\n");
        std::fflush(stderr);
    }
    // A portal that starts later (activated by another program, or
    // restarted) says nothing of the settings it holds: ask it, whatever the
    // portal before it still owes.
    auto* watcher = new QDBusServiceWatcher(settingsPortalService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        ++owner_;
        askAgain();
    });
    // A call is never given up: its answer, however late, is used. Only one
    // that ended without an answer (the portal's own wait on its backend ran
    // out) is asked again, once the portal answers.
    connect(&portal_, &LateService::answersAgain, this, [this] {
        if (stalled_) {
            askAgain();
        }
    });
    ask(0, false, round_);
}

void DesktopSetting::askAgain()
{
    stalled_ = false;
    ask(0, false, ++round_);
}

std::optional<std::size_t> DesktopSetting::sourceIndex(const QString& group, const QString& key) const
{
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (group == sources_[i].group && key == sources_[i].key) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<bool> DesktopSetting::meaning(const QString& group, const QString& key, const QVariant& value) const
{
    const auto index = sourceIndex(group, key);
    if (!index) {
        return std::nullopt;
    }
    return sources_[*index].says(unwrappedSetting(value));
}

void DesktopSetting::ask(std::size_t source, bool oldMethod, unsigned round)
{
    if (source >= sources_.size()) {
        // Asked afresh, a portal that tells nothing leaves what it said before.
        if (state_ == State::asking) {
            settle(State::unavailable, sources_.size());
        }
        return;
    }
    const QString method = oldMethod ? QStringLiteral("Read") : QStringLiteral("ReadOne");
    auto message = QDBusMessage::createMethodCall(settingsPortalService, settingsPortalPath, settingsPortalInterface,
                                                  method);
    message << sources_[source].group << sources_[source].key;
    // One call per setting and owner of the portal's name is in flight: a
    // slow portal is asked once, a new one afresh.
    const QString purpose =
        QStringLiteral("%1 %2 %3 %4").arg(method, sources_[source].group, sources_[source].key).arg(owner_);
    const unsigned changes = changes_;
    portal_.send(message, [this, source, oldMethod, round, changes](const QDBusMessage& reply) {
        if (round != round_ || changes != changes_) {
            return;  // asked afresh since, or a change arrived first
        }
        if (isLateReply(reply)) {
            // Ended without an answer: asked again once the portal answers,
            // after the service's growing wait.
            stalled_ = true;
            portal_.note(reply);
            return;
        }
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const QString error = reply.errorName();
            if (!oldMethod && error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
                ask(source, true, round);  // a portal from before ReadOne
            } else if (error == QLatin1String("org.freedesktop.portal.Error.NotFound") ||
                       error == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs")) {
                ask(source + 1, oldMethod, round);
            } else if (state_ == State::asking) {
                settle(State::unavailable, sources_.size());  // no portal, or it refuses
            }
            return;
        }
        const QVariant value = reply.arguments().isEmpty() ? QVariant() : reply.arguments().constFirst();
        if (const auto on = meaning(sources_[source].group, sources_[source].key, value)) {
            settle(*on ? State::on : State::off, source);
        } else {
            ask(source + 1, oldMethod, round);
        }
    }, purpose);
}

void DesktopSetting::settingChanged(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    if (arguments.size() != 3) {
        return;
    }
    const QString group = arguments[0].toString();
    const QString key = arguments[1].toString();
    const auto index = sourceIndex(group, key);
    if (!index || (state_ != State::asking && state_ != State::unavailable && *index > answeredBy_)) {
        return;
    }
    if (const auto on = meaning(group, key, arguments[2])) {
        ++changes_;
        stalled_ = false;  // answered by the change
        settle(*on ? State::on : State::off, *index);
    }
}

void DesktopSetting::settle(State state, std::size_t source)
{
    const State before = state_;
    state_ = state;
    answeredBy_ = source;
    if (state == State::unavailable && before == State::asking) {
        std::fprintf(stderr, "Tovrin: not available: %s\n", missing_.c_str());
        std::fflush(stderr);
    }
    if ((before == State::on) != (state == State::on)) {
        emit changed();
    }
}

// ---- contrast --------------------------------------------------------------------

DesktopContrast::DesktopContrast(const QDBusConnection& bus, QObject* parent)
    : DesktopSetting(bus,
                     {
                         {QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast"), &portableChoice},
                         {QStringLiteral("org.gnome.desktop.a11y.interface"), QStringLiteral("high-contrast"),
                          &switchedOn},
                         {QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme"),
                          &highContrastTheme},
                     },
                     "the desktop's high-contrast setting (no desktop portal tells it); a selection is shown by "
                     "its colour alone.",
                     parent)
{
}

DesktopContrast* DesktopContrast::current() { return currentContrast().data(); }

void DesktopContrast::follow(const QDBusConnection& bus)
{
    delete currentContrast().data();
    currentContrast() = new DesktopContrast(bus, QCoreApplication::instance());
}

// ---- motion ----------------------------------------------------------------------

DesktopMotion::DesktopMotion(const QDBusConnection& bus, const QString& desktop, QObject* parent)
    : DesktopSetting(bus, motionSources(desktop),
                     "the desktop's reduce-motion setting (no desktop portal tells it); the card's running dot "
                     "pulses and the workspace opens with its animation.",
                     parent)
{
}

DesktopMotion* DesktopMotion::current() { return currentMotion().data(); }

void DesktopMotion::follow(const QDBusConnection& bus)
{
    delete currentMotion().data();
    currentMotion() = new DesktopMotion(
        bus, QProcessEnvironment::systemEnvironment().value(QStringLiteral("XDG_CURRENT_DESKTOP")),
        QCoreApplication::instance());
}

bool systemReduceMotion()
{
    const DesktopMotion* motion = DesktopMotion::current();
    return motion != nullptr && motion->reduced();
}

}  // namespace tovrin
