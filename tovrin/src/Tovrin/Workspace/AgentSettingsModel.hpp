#pragma once
// The agent settings: the grace period in minutes, moved in fixed steps.
// Main thread only.

#include <QObject>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#endif

namespace tovrin {

class AgentSettingsModel final : public QObject {
    Q_OBJECT
public:
    explicit AgentSettingsModel(QObject* parent = nullptr);

    std::int64_t graceMinutes() const { return graceMinutes_; }
    void setGraceMinutes(std::int64_t minutes);
    const std::vector<std::int64_t>& graceSteps() const { return graceSteps_; }

    // Moves by `steps` places within graceSteps, held at either end; a value
    // that is not a step counts as the step 5. Always calls onChanged.
    void stepGrace(int steps);
    // "Off" for 0, else the minutes.
    std::string graceLabel() const;

    std::function<void()> onChanged = [] {};

signals:
    void graceMinutesChanged();

private:
    std::int64_t graceMinutes_ = 5;
    std::vector<std::int64_t> graceSteps_{0, 3, 5, 10, 15};
};

}  // namespace tovrin
