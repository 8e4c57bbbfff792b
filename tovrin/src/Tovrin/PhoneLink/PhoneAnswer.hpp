#pragma once
// The one-shot answer of a phone command: the operation on the chain sets
// it, the host's request awaits it.

#include <QObject>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include <QCoroSignal>
#include <QCoroTask>

#include <optional>
#include <string>
#endif

namespace tovrin {

class PhoneAnswer final : public QObject {
    Q_OBJECT
public:
    void give(std::optional<std::string> answer);
    // Returns at once when given already.
    QCoro::Task<std::optional<std::string>> wait();

signals:
    void given();

private:
    bool done_ = false;
    std::optional<std::string> answer_;
};

}  // namespace tovrin
