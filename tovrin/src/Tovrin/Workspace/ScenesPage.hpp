#pragma once
// The scenes page of the workspace window: the user's scenes in the order
// they are resolved, each with its live status, a switch, move buttons and a
// delete button; the editor sheet for a new or an existing scene; and below
// them where Wi-Fi switching stands, with the network picked by hand.
//
// The page owns no scene data. Each action takes a copy of the Wi-Fi
// controller's platform record, changes its scenes and assigns it back once
// (or calls saveScene for the editor's result); the controller stores and
// re-evaluates, and the page redraws from what it then publishes. A row acts
// on its scene by id, looked up when clicked: the list may have changed since
// the row was drawn.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#ifndef Q_MOC_RUN
#include "Tovrin/Workspace/SceneEditor.hpp"
#include "TovrinModel/PlatformScene.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>
#endif

class QLabel;
class QVBoxLayout;

namespace tovrin {

class WiFiController;

// The status word of a scene, also its text's key after "wifi.": "Off",
// "Waiting for scene conditions", "Scene active" or "Waiting for conditions".
// A scene switched off reads "Off" whatever the state still says of it.
std::string sceneStatusWord(const PlatformScene& scene, const SceneResolution& state);

class ScenesPage final : public QWidget {
    Q_OBJECT
public:
    ScenesPage(WiFiController& controller, std::function<void()> editRules, QWidget* parent = nullptr);

    // The scene in the editor sheet; the sheet is open exactly while it holds one.
    const std::optional<PlatformScene>& draft() const { return draft_; }
    // The scene awaiting delete confirmation; the alert shows exactly while it holds one.
    const std::optional<PlatformScene>& deleting() const { return deleting_; }
    SceneEditor* editor() const { return editor_; }
    QMessageBox* deleteAlert() const { return alert_; }

    // Redraws the rows when the scenes or their states changed, and the
    // overview.
    void refresh();

    // The page's actions, as its controls call them.
    void createScene();
    void edit(const PlatformScene& scene);
    // Exchanges the scene with its neighbour `offset` (-1 or +1) places away;
    // nothing when the scene is gone or has no such neighbour.
    void move(const Uuid& scene, int offset);
    void setSceneEnabled(const Uuid& scene, bool enabled);
    void askDelete(const PlatformScene& scene);

private:
    void rebuildRows();
    QWidget* row(const PlatformScene& scene, std::size_t index, std::size_t count, QWidget* parent);
    void change(const std::function<void(PlatformPreferences&)>& operation);
    void saveDraft(const PlatformScene& scene);
    void confirmDelete();
    void closeEditor();

    WiFiController& controller_;
    std::function<void()> editRules_;
    std::optional<PlatformScene> draft_;
    std::optional<PlatformScene> deleting_;
    QPointer<SceneEditor> editor_;
    QPointer<QMessageBox> alert_;

    QVBoxLayout* rowsHost_;
    QPointer<QWidget> rows_;
    // What the rows were drawn from.
    std::optional<std::pair<std::vector<PlatformScene>, SceneResolution>> shown_;
    QWidget* activeRow_;
    QLabel* activeName_;
    // The Wi-Fi switching status block's slot.
    QWidget* connectionStatus_;
};

}  // namespace tovrin
