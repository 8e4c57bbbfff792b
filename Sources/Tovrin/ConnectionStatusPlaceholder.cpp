/*
 * Shows the Wi-Fi controller's decision and the current network as one line of text. The label
 * holds no state of its own beyond that text: each changed() signal leads to refresh(), which
 * reads the controller again and rebuilds the line.
 */
#include "Tovrin/ConnectionStatusPlaceholder.hpp"

#include "Tovrin/CardLook.hpp"
#include "Tovrin/Strings.hpp"
#include "Tovrin/WiFiController.hpp"

namespace tovrin {

namespace {

std::string decisionText(const WiFiDecision& decision)
{
    // There is no default, so a compiler can warn when a new kind lacks a text; the empty string
    // below serves values outside the enum.
    switch (decision.kind) {
    case WiFiDecision::Kind::connected:
        return Strings::text("wifi.Connected");
    case WiFiDecision::Kind::wait:
        return Strings::text("wifi.Pending") + " \u2192 " + decision.network;
    case WiFiDecision::Kind::join:
        return Strings::text("wifi.Connecting") + " \u2192 " + decision.network;
    case WiFiDecision::Kind::inactive:
        return Strings::text("scenes.decision.inactive");
    case WiFiDecision::Kind::paused:
        return Strings::text("wifi.Automatic switching paused");
    case WiFiDecision::Kind::noCandidate:
        return Strings::text("wifi.No matching network");
    }
    return {};
}

}  // namespace

std::string ConnectionStatusPlaceholder::line(const WiFiDecision& decision, const std::optional<std::string>& current)
{
    return Strings::format("scenes.connectionLine",
                           {decisionText(decision), current ? *current : Strings::text("scenes.notConnected")});
}

ConnectionStatusPlaceholder::ConnectionStatusPlaceholder(WiFiController& controller, QWidget* parent)
    : QLabel(parent), controller_(controller)
{
    setObjectName("scenes.connectionStatus");
    // Network names are shown as they are, never as markup.
    setTextFormat(Qt::PlainText);
    setFont(CardLook::font(CardLook::TextStyle::callout));
    setWordWrap(true);
    // The signal reports later changes only, so the constructor fills in the first text itself.
    connect(&controller_, &WiFiController::changed, this, &ConnectionStatusPlaceholder::refresh);
    refresh();
}

void ConnectionStatusPlaceholder::refresh()
{
    const QString text = QString::fromStdString(line(controller_.decision(), controller_.current()));
    // The controller also emits changed() for fields this line does not show, so an unchanged text
    // is not set again.
    if (text != this->text()) {
        setText(text);
    }
}

}  // namespace tovrin
