/*
 * Draws the coding-agent status block from three widgets: a pulsing dot, a title and a detail area
 * that holds task lines, the grace bar or an explanation. A new activity goes through setActivity
 * to rebuild, which replaces the detail widgets; tick then writes the texts that depend on the
 * time. A one-second timer calls tick only while the card is shown. The code relies on activity_
 * and the detail widgets matching, so whatever replaces activity_ has to rebuild before the next
 * tick. Colours are copied from the palette when the widgets are built, hence a palette change
 * rebuilds too.
 */
#include "Tovrin/Card/AgentCard.hpp"

#include "Tovrin/Card/AgentCardRules.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/DesktopSettings.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace tovrin {

namespace {

// The length of one direction only: a full swell and return takes 1800 ms.
constexpr int pulseMilliseconds = 900;

double secondsBetween(WallClock::time_point from, WallClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}


}  // namespace

// ---- dot -----------------------------------------------------------------------

AgentDot::AgentDot(QWidget* parent) : QWidget(parent)
{
    setObjectName("agent.dot");
    setFixedSize(sizeHint());
    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    animation_.setDuration(pulseMilliseconds);
    animation_.setEasingCurve(QEasingCurve::InOutQuad);
    // Forth and back, forever.
    connect(&animation_, &QVariantAnimation::finished, this, [this] {
        // The signal comes at the end of each pass. Starting backward resumes from the end value,
        // so the dot shrinks from its full size instead of jumping.
        animation_.setDirection(animation_.direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                      : QAbstractAnimation::Forward);
        animation_.start();
    });
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void AgentDot::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void AgentDot::setPulsing(bool pulse)
{
    // The wish is kept apart from the animation's state, so one made while the dot is hidden takes
    // effect once it shows.
    wanted_ = pulse;
    update_();
}

bool AgentDot::pulseRunning() const { return animation_.state() == QAbstractAnimation::Running; }

// Brings the animation in line with two conditions, the wish and visibility; setPulsing and the
// show and hide events all end here.
void AgentDot::update_()
{
    if (wanted_ && isVisible()) {
        // A pulse already under way is left alone, so repeating the same wish does not restart it
        // mid-swell.
        if (animation_.state() != QAbstractAnimation::Running) {
            animation_.setDirection(QAbstractAnimation::Forward);
            animation_.start();
        }
    } else {
        animation_.stop();
        animation_.setCurrentTime(0);
    }
    update();
}

void AgentDot::showEvent(QShowEvent*) { update_(); }
void AgentDot::hideEvent(QHideEvent*) { update_(); }

void AgentDot::paintEvent(QPaintEvent*)
{
    // At rest progress is 0, which gives a 7-pixel dot at full opacity. At the peak the scale is
    // 1.35, so the dot is 9.45 pixels wide at half opacity and still fits the 11-pixel widget.
    const double progress = pulseRunning() ? animation_.currentValue().toDouble() : 0.0;
    const double scale = 1.0 + 0.35 * progress;
    const double opacity = 1.0 - 0.5 * progress;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.setOpacity(opacity);
    const double diameter = 7.0 * scale;
    const QPointF centre = QRectF(rect()).center();
    painter.drawEllipse(centre, diameter / 2, diameter / 2);
}

// ---- bar -----------------------------------------------------------------------

GraceBar::GraceBar(QWidget* parent) : QWidget(parent)
{
    setObjectName("agent.graceBar");
    setFixedSize(sizeHint());
}

void GraceBar::setFraction(double fraction)
{
    // Stored as given: keeping it within 0 and 1 is up to the caller, and AgentCard passes the
    // clamped graceFraction.
    fraction_ = fraction;
    update();
}

void GraceBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(CardLook::withOpacity(CardLook::primary(palette()), 0.12));
    painter.drawRoundedRect(QRectF(0, 0, 120, 3), 1.5, 1.5);
    // The fill lies over the full-length track; a fraction of 0.25 covers 30 of the 120 pixels,
    // and at 0 only the track is drawn.
    if (fraction_ > 0) {
        painter.setBrush(CardLook::withOpacity(CardLook::secondary(palette()), 0.7));
        painter.drawRoundedRect(QRectF(0, 0, 120 * fraction_, 3), 1.5, 1.5);
    }
}

// ---- card ----------------------------------------------------------------------

AgentCard::AgentCard(QWidget* parent)
    : QWidget(parent), now_([] { return WallClock::now(); }), reduceMotion_(systemReduceMotion())
{
    setObjectName("agent.card");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(8);
    dot_ = new AgentDot(this);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    title_ = new QLabel(this);
    title_->setObjectName("agent.title");
    column->addWidget(title_, 0, Qt::AlignLeft);
    detail_ = new QVBoxLayout;
    detail_->setSpacing(1);
    column->addLayout(detail_);
    row->addLayout(column, 1);
    // Only the interval is set here; showEvent starts the timer.
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &AgentCard::tick);
    if (DesktopMotion* motion = DesktopMotion::current()) {
        connect(motion, &DesktopMotion::changed, this, [this] { setReduceMotion(systemReduceMotion()); });
    }
    // Has to come last, as it uses the dot, the title and the detail layout made above.
    rebuild();
}

void AgentCard::setActivity(const AgentActivityUI& activity)
{
    // An equal activity keeps its widgets, provided there are some. Running with no tasks has no
    // detail widget at all, so it is rebuilt each time.
    if (activity == activity_ && (!taskLines_.empty() || subtitle_ != nullptr || bar_ != nullptr)) {
        return;
    }
    activity_ = activity;
    rebuild();
}

void AgentCard::setClock(Now now)
{
    // The clock must be callable, since tick calls it at once and then each second while the card
    // is shown.
    now_ = std::move(now);
    tick();
}

void AgentCard::setReduceMotion(bool on)
{
    reduceMotion_ = on;
    dot_->setPulsing(activity_.isRunning() && !reduceMotion_);
}

QString AgentCard::clock(double seconds)
{
    // 75.9 seconds read 1:15 and 3725 read 62:05. A negative span, such as a start time later than
    // now, reads 0:00.
    const auto whole = seconds > 0 ? static_cast<long long>(std::trunc(seconds)) : 0LL;
    return QString::asprintf("%lld:%02lld", whole / 60, whole % 60);
}

QString AgentCard::title(const AgentActivityUI& activity)
{
    return qs(AgentCardRules::title(activity));
}

double AgentCard::graceFraction(const AgentActivityUI::Grace& grace, WallClock::time_point now)
{
    // Written as a negation so that a NaN total also returns 0, as zero and negative totals do,
    // before the division.
    if (!(grace.total > 0)) {
        return 0;
    }
    // With 30 seconds left of 120 this gives 0.25; past the end the difference is negative and is
    // clamped to 0.
    return std::clamp(secondsBetween(now, grace.endsAt) / grace.total, 0.0, 1.0);
}

QColor AgentCard::dotColor(const AgentActivityUI& activity, const QPalette& palette)
{
    if (activity.isRunning()) {
        return CardLook::green(palette);
    }
    if (std::holds_alternative<AgentActivityUI::Standby>(activity.value)) {
        return CardLook::secondary(palette);
    }
    // Reached by the grace period as well as by unavailable.
    return CardLook::withOpacity(CardLook::secondary(palette), 0.6);
}

void AgentCard::rebuild()
{
    // Deleting a widget also takes it out of the layout. The list and both pointers are cleared
    // with it because setActivity and tick test them to learn what exists.
    for (auto* line : taskLines_) {
        delete line;
    }
    taskLines_.clear();
    delete subtitle_;
    subtitle_ = nullptr;
    delete bar_;
    bar_ = nullptr;

    // In the grace period the title carries the running countdown (see tick), so it takes the
    // clock font.
    title_->setFont(activity_.isGrace() ? CardLook::clockFont(CardLook::TextStyle::subheadline, QFont::Medium)
                                        : CardLook::font(CardLook::TextStyle::subheadline, QFont::Medium));
    QPalette secondaryPalette = palette();
    CardLook::setEnabledColor(secondaryPalette, QPalette::WindowText, CardLook::secondary(palette()));

    if (const auto* running = std::get_if<AgentActivityUI::Running>(&activity_.value)) {
        // Five tasks get three lines, while the title still counts all five.
        const std::size_t shown = std::min<std::size_t>(3, running->tasks.size());
        for (std::size_t i = 0; i < shown; ++i) {
            // An agent's name ends in "…" within the card.
            auto* line = new OneLineLabel(this);
            line->setObjectName(QStringLiteral("agent.task.%1").arg(i));
            line->setFont(CardLook::clockFont(CardLook::TextStyle::caption2));
            line->setPalette(secondaryPalette);
            detail_->addWidget(line, 0, Qt::AlignLeft);
            taskLines_.push_back(line);
        }
    } else if (activity_.isGrace()) {
        bar_ = new GraceBar(this);
        detail_->addWidget(bar_, 0, Qt::AlignLeft);
    } else {
        const bool standby = std::holds_alternative<AgentActivityUI::Standby>(activity_.value);
        subtitle_ = new QLabel(qs(Strings::text(standby ? "panel.agent.standbySub" : "panel.agent.unavailableSub")),
                               this);
        subtitle_->setObjectName("agent.detail");
        subtitle_->setFont(CardLook::font(CardLook::TextStyle::caption2));
        subtitle_->setPalette(secondaryPalette);
        subtitle_->setWordWrap(true);
        detail_->addWidget(subtitle_);
    }
    dot_->setColor(dotColor(activity_, palette()));
    dot_->setPulsing(activity_.isRunning() && !reduceMotion_);
    // The title and the task lines have no current text until this call fills them in.
    tick();
}

void AgentCard::tick()
{
    // Read once per tick, so the countdown, the bar and each task line show the same moment.
    const auto now = now_();
    if (const auto* grace = std::get_if<AgentActivityUI::Grace>(&activity_.value)) {
        const QString pattern = qs(Strings::text("panel.agent.graceLine"));
        title_->setText(qs(Strings::fill(pattern.toStdString(),
                                         {title(activity_).toStdString(),
                                          clock(secondsBetween(now, grace->endsAt)).toStdString()})));
        if (bar_ != nullptr) {
            bar_->setFraction(graceFraction(*grace, now));
        }
    } else {
        title_->setText(title(activity_));
    }
    if (const auto* running = std::get_if<AgentActivityUI::Running>(&activity_.value)) {
        const QString pattern = qs(Strings::text("panel.agent.taskLine"));
        for (std::size_t i = 0; i < taskLines_.size(); ++i) {
            // The index stays in range because rebuild makes no more lines than there are tasks,
            // and setActivity rebuilds whenever it replaces activity_.
            const auto& task = running->tasks[i];
            taskLines_[i]->setText(qs(Strings::fill(
                pattern.toStdString(), {task.name, clock(secondsBetween(task.startedAt, now)).toStdString()})));
        }
    }
}

void AgentCard::showEvent(QShowEvent*)
{
    // The timer first fires a second after it starts, so without this the card would open with the
    // times from when it was last hidden.
    tick();
    timer_.start();
}

void AgentCard::hideEvent(QHideEvent*) { timer_.stop(); }

void AgentCard::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // The labels and the dot hold colours worked out from the old palette. rebuild sets
        // palettes on the children only, so it does not lead back here.
        rebuild();
    }
    QWidget::changeEvent(event);
}

}  // namespace tovrin
