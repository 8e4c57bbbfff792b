#pragma once
// One Tovrin per user session: two would share the "clamshellModified" flag
// and release each other's sleep switch. The first start holds a lock file
// and listens on a local socket, both in tovrin/ of the runtime folder
// ($XDG_RUNTIME_DIR); a later start finds the lock taken, asks the first to
// show itself, hears whether it could, and ends.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace tovrin {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        // This process is the one instance.
        first,
        // Another instance runs and was asked to show itself.
        handedOver,
        // Another instance runs without a display: it has nothing to show.
        runsWithoutDisplay,
        // Another instance holds the lock but did not answer.
        unreachable,
        // The runtime folder cannot be used.
        failed,
    };

    // `folder`: tovrin/ of the runtime folder.
    explicit SingleInstance(QString folder, QObject* parent = nullptr);
    static QString standardFolder();

    // `onReopen` runs on the main thread whenever a later start asks; it
    // answers whether this instance has a display to show itself on.
    Outcome claim(std::function<bool()> onReopen);
    QString error() const { return error_; }

private:
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    std::function<bool()> onReopen_;
    QString error_;
};

}  // namespace tovrin
