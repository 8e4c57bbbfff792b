#pragma once
// A scene's condition in one read-only line, where the condition editor will
// go: the scene editor hands it the condition and passes it through to Save
// unchanged. An empty group reads "No conditions".

#include <QLabel>

#ifndef Q_MOC_RUN
#include "TovrinCore/PlatformCondition.hpp"

#include <string>
#endif

namespace tovrin {

class SceneConditionSummary final : public QLabel {
    Q_OBJECT
public:
    explicit SceneConditionSummary(const PlatformCondition& condition, QWidget* parent = nullptr);

    // The line for a condition: the group's match and its members' kinds, or
    // the one test's kind.
    static std::string summary(const PlatformCondition& condition);
};

}  // namespace tovrin
