#pragma once
// The phone-link row of the tray card: "Device connection" and a link-style
// button naming the paired phone ("Set up" before pairing) that opens the
// workspace window. A view over the host, redrawn on each of its changes.

#include <QPointer>
#include <QWidget>

#include <functional>

class QPushButton;

namespace tovrin {

class PhoneLinkHost;

class PhoneLinkRow final : public QWidget {
    Q_OBJECT
public:
    PhoneLinkRow(PhoneLinkHost& host, std::function<void()> open, QWidget* parent = nullptr);

    void refresh();

private:
    QPointer<PhoneLinkHost> host_;
    std::function<void()> open_;
    QPushButton* button_;
};

}  // namespace tovrin
