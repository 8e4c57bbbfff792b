#pragma once
// A program a test runs (the real Tovrin, tovrin_phone) leading a process
// group of its own, with what it starts (Tovrin's runs of orvane): when the
// value goes, the whole group is ended and waited for, so no process of it
// outlives the test and writes into the home the test removes next
// (testing/process_group.hpp). Killing the program alone, as QProcess does,
// leaves its children running.

#include "testing/process_group.hpp"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <unistd.h>

namespace tovrin::testing {

class GroupProcess final : public QProcess {
public:
    explicit GroupProcess(QObject* parent = nullptr) : QProcess(parent)
    {
        setChildProcessModifier([] { ::setpgid(0, 0); });
    }
    ~GroupProcess() override { endGroup(); }
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;

    void start(const QString& program, const QStringList& arguments = {})
    {
        QProcess::start(program, arguments);
        group_ = static_cast<pid_t>(processId());
        // Here too, so the group is there before the child gets to it (an
        // end asked at once would otherwise find no group).
        if (group_ > 0) {
            ::setpgid(group_, group_);
        }
    }

    // The group the program leads; 0 before it started.
    pid_t group() const { return group_; }

    // Ends the program and everything of its group at once, as a crash
    // would, and waits until none of them runs; false when one still runs
    // after a generous while.
    bool endGroup()
    {
        const bool ended = orvane::testing::end_group(group_);
        if (state() != QProcess::NotRunning) {
            waitForFinished(30000);
        }
        return ended;
    }

private:
    pid_t group_ = 0;
};

}  // namespace tovrin::testing
