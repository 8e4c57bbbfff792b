#pragma once
// The status block of the coding agents in the "agentOnly" mode: a dot, a
// title and a detail (the agents with their elapsed times, the grace bar, or
// a line of explanation). It reads only the activity it is given; its
// clocks move once a second while it is on screen.

#include "Tovrin/Shell/AgentActivityUI.hpp"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <vector>

class QVBoxLayout;

namespace tovrin {

class AgentDot final : public QWidget {
    Q_OBJECT
public:
    explicit AgentDot(QWidget* parent = nullptr);
    void setColor(const QColor& color);
    // Pulses while on screen when asked to; still otherwise.
    void setPulsing(bool pulse);
    bool pulseRunning() const;
    QColor color() const { return color_; }
    QSize sizeHint() const override { return {11, 11}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void update_();
    QColor color_;
    bool wanted_ = false;
    QVariantAnimation animation_;
};

class GraceBar final : public QWidget {
    Q_OBJECT
public:
    explicit GraceBar(QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    QSize sizeHint() const override { return {120, 3}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_ = 0;
};

class AgentCard final : public QWidget {
    Q_OBJECT
public:
    using Now = std::function<WallClock::time_point()>;

    explicit AgentCard(QWidget* parent = nullptr);

    void setActivity(const AgentActivityUI& activity);
    const AgentActivityUI& activity() const { return activity_; }
    // Injectable for tests.
    void setClock(Now now);
    // Follows the desktop's (systemReduceMotion) from the start; tests set it.
    void setReduceMotion(bool on);

    // Whole seconds cut toward zero, never negative, as minutes:seconds.
    static QString clock(double seconds);
    static QString title(const AgentActivityUI& activity);
    // The grace bar's fraction at `now`.
    static double graceFraction(const AgentActivityUI::Grace& grace, WallClock::time_point now);
    static QColor dotColor(const AgentActivityUI& activity, const QPalette& palette);

    // Re-reads the clock into the lines.
    void tick();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();

    AgentActivityUI activity_;
    Now now_;
    bool reduceMotion_ = false;
    AgentDot* dot_;
    QLabel* title_;
    QVBoxLayout* detail_;
    std::vector<QLabel*> taskLines_;
    QLabel* subtitle_ = nullptr;
    GraceBar* bar_ = nullptr;
    QTimer timer_;
};

}  // namespace tovrin
