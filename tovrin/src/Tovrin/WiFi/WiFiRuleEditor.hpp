#pragma once
// The editor of one Wi-Fi rule, in the right pane of the rules page: its
// name, the switch that enables it, its condition (the embedded condition
// editor) and the networks it prefers, in order, picked from the starred
// networks. Every edit is written at once through the caller's handle.
//
// A network row acts on its network by name and a move looks the entry up
// when clicked: the list may have changed since the row was drawn, and a
// click on a row that no longer matches changes nothing. Main thread only.

#include <QPointer>
#include <QWidget>

#ifndef Q_MOC_RUN
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/WiFiPolicy.hpp"
#include "TovrinModel/WiFiPreferences.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#endif

class QLabel;
class QLineEdit;
class QMenu;
class QToolButton;
class QPushButton;
class QVBoxLayout;

namespace tovrin {

class Switch;
class WiFiConditionEditor;

// Two-way access to a rule the caller keeps: the read gives the rule as it is
// stored now; a write whose rule is gone is dropped by the caller.
struct RuleHandle {
    std::function<WiFiRule()> get;
    std::function<void(WiFiRule)> set;
};

// ---- shared small buttons ---------------------------------------------------------

// A 16x16 icon button; its tooltip and accessible name are the text under
// "wifi." + `title`.
QToolButton* ruleActionButton(const std::string& title, const QString& symbol, std::function<void()> action,
                              QWidget* parent = nullptr);
// "Move up" (named "move.up", disabled at index 0) and "Move down" ("move.down",
// disabled at the last index) side by side; each calls `swap` with the target
// position.
QWidget* moveButtons(std::size_t index, std::size_t count, std::function<void(std::size_t)> swap,
                     QWidget* parent = nullptr);

// ---- pure parts -------------------------------------------------------------------

namespace ruleEditing {

// The list with the first entry for which `isEntry` holds exchanged with the
// entry `offset` places away, both positions taken now; none when there is no
// such entry or the neighbour is outside the list.
template <typename T, typename Match>
std::optional<std::vector<T>> exchanged(std::vector<T> list, Match isEntry, int offset)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!isEntry(list[i])) {
            continue;
        }
        const auto target = static_cast<long long>(i) + offset;
        if (offset == 0 || target < 0 || target >= static_cast<long long>(list.size())) {
            return std::nullopt;
        }
        std::swap(list[i], list[static_cast<std::size_t>(target)]);
        return list;
    }
    return std::nullopt;
}

// The starred names not yet in `networks`, in ascending code-point order.
std::vector<std::string> starredCandidates(const std::set<std::string>& starred,
                                           const std::vector<std::string>& networks);
// `networks` without every entry equal to `name`.
std::vector<std::string> removing(std::vector<std::string> networks, const std::string& name);

// The one status a network row shows, the first that applies.
enum class NetworkStatus { none, connected, pending, notNearby };
struct StatusFacts {
    std::optional<std::string> current;
    WiFiDecision decision;
    WiFiController::ScanState scanState = WiFiController::ScanState::idle;
    std::vector<std::string> nearby;
};
NetworkStatus networkStatus(const std::string& network, const Uuid& rule, const StatusFacts& facts);
// "Connected", "Pending", "Not nearby" (English; looked up under "wifi.").
const char* statusText(NetworkStatus status);

}  // namespace ruleEditing

class WiFiRuleEditor final : public QWidget {
    Q_OBJECT
public:
    WiFiRuleEditor(RuleHandle rule, WiFiController& controller, std::function<void()> openStarredWiFi,
                   QWidget* parent = nullptr);

    // The id of the rule edited; the editor never changes it.
    const Uuid& ruleId() const { return ruleId_; }
    // Redraws from the handle and the controller; a field that shows the
    // stored value is left alone.
    void refresh();
    WiFiConditionEditor* conditionEditor() const { return condition_; }
    QMenu* addMenu() const { return menu_; }

    // The editor's actions, as its controls call them.
    void rename(const std::string& name);
    void setRuleEnabled(bool enabled);
    void addNetwork(const std::string& name);
    void removeNetwork(const std::string& name);
    // Exchanges the network with its neighbour `offset` places away.
    void moveNetwork(const std::string& name, int offset);

private:
    struct Row {
        std::string name;
        bool missing = false;
        ruleEditing::NetworkStatus status = ruleEditing::NetworkStatus::none;
        friend bool operator==(const Row&, const Row&) = default;
    };
    void change(const std::function<bool(WiFiRule&)>& edit);
    void rebuildRows(const std::vector<Row>& rows);
    QWidget* row(const Row& row, std::size_t index, QWidget* parent);

    RuleHandle rule_;
    QPointer<WiFiController> controller_;
    std::function<void()> openStarredWiFi_;
    Uuid ruleId_;

    QLineEdit* name_;
    Switch* enabled_;
    WiFiConditionEditor* condition_;
    QVBoxLayout* rowsHost_;
    QPointer<QWidget> rows_;
    std::optional<std::vector<Row>> shownRows_;
    QPushButton* add_;
    QMenu* menu_;
    std::optional<std::vector<std::string>> shownCandidates_;
    QPushButton* link_;
};

}  // namespace tovrin
