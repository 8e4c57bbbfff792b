#pragma once
// The small round button that shows location access and offers what can be
// done about it (ask, or change it), in the panel header and the workspace
// window's sidebar.

#include "Tovrin/WiFiEngine/WiFiLocation.hpp"

#include <QAbstractButton>
#include <QPointer>
#include <QString>

namespace tovrin {

class LocationPermissionIcon final : public QAbstractButton {
    Q_OBJECT

public:
    enum class Symbol { clock, locationSlash, locationFill };
    enum class Tint { secondary, orange, green };

    // Ctrl+Alt+L would be the literal key, but it locks the screen on common
    // Linux desktops.
    static constexpr const char* shortcutText = "Ctrl+Shift+L";

    explicit LocationPermissionIcon(WiFiLocation* location, QWidget* parent = nullptr);

    // Texts of a state.
    static QString stateText(WiFiLocationAccess access);
    static QString actionText(WiFiLocationAccess access);
    static Symbol symbol(WiFiLocationAccess access);
    static Tint tint(WiFiLocationAccess access);
    // The tool tip: the label and state; unless checking, the action and its
    // shortcut; and where positions cannot arrive, how to change that.
    static QString helpText(WiFiLocationAccess access, LocationFixSource source);

    QSize sizeHint() const override { return {28, 28}; }

    // Re-reads the location's state.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    void activate();

    QPointer<WiFiLocation> location_;
};

}  // namespace tovrin
