#pragma once
// A test that runs again in a child process, in surroundings the child is
// given (a Secret Service of its own, private buses as the system and session
// buses): the parent starts the child on the current test alone, with a
// variable naming the test, and takes its outcome.

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

namespace tovrin::testing {

inline std::string currentTestName()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(test->test_suite_name()) + "." + test->name();
}

// Whether this process is the child that runs the current test: `variable` names it.
inline bool isChildRun(const char* variable)
{
    return qEnvironmentVariable(variable) == QString::fromStdString(currentTestName());
}

// Runs the current test in a child process with `variable` naming it, this
// test binary started through `wrapper` when one is given, and takes its
// outcome: passed, skipped, or failed with the child's output (`what` says
// where it ran).
inline void runInChild(const char* variable, const QString& wrapper, const std::string& what)
{
    const QString name = QString::fromStdString(currentTestName());
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(variable, name);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                          "--gtest_also_run_disabled_tests", "--gtest_filter=" + name};
    const QString program = wrapper.isEmpty() ? arguments.takeFirst() : wrapper;
    child.start(program, arguments);
    // The tests that need this run real programs for minutes; ctest's own limit ends a hung one.
    const bool ended = child.waitForFinished(-1);
    const std::string said = child.readAll().toStdString();
    if (ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
        said.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << said;
    }
    EXPECT_TRUE(ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                said.find("[  PASSED  ] 1 test") != std::string::npos)
        << what << ": " << said;
}

}  // namespace tovrin::testing
