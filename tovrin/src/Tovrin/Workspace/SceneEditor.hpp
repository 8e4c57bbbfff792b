#pragma once
// The sheet in which one scene, new or existing, is shaped before it is
// saved: its name, its condition, the Wi-Fi rule set it brings with its
// switching mode, and whether it keeps the machine awake. It works on its own
// copy of the scene and changes nothing until Save, which hands the copy to
// the page; the page closes the sheet once the controller has taken it.
// Escape cancels; Return saves while Save is enabled.
//
// The sheet may stay open, hidden with the workspace, while the scene changes
// elsewhere (the card chooses the current scene's rule set). Only what the
// person edited here is the sheet's: every other field follows the stored
// scene while the sheet is open, and Save writes the edited fields over the
// scene as it is stored then. An existing scene that is deleted meanwhile
// closes the sheet.

#include <QDialog>

#ifndef Q_MOC_RUN
#include "Tovrin/Look/ModePicker.hpp"
#include "TovrinModel/PlatformScene.hpp"

#include <functional>
#include <optional>
#include <vector>
#endif

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tovrin {

class WiFiConditionEditor;
class Switch;
class WiFiController;

class SceneEditor final : public QDialog {
    Q_OBJECT
public:
    static constexpr int minimumWidth = 540;
    static constexpr int minimumHeight = 390;

    SceneEditor(PlatformScene scene, WiFiController& controller, std::function<void(const PlatformScene&)> save,
                QWidget* parent = nullptr);

    // The fields of a scene the person can edit here.
    enum Field : unsigned { name = 1, condition = 2, ruleSet = 4, wifiMode = 8, keepAwake = 16 };
    // `stored` with the `fields` of `edited` written over it.
    static PlatformScene merged(PlatformScene stored, const PlatformScene& edited, unsigned fields);

    // The scene as edited so far.
    const PlatformScene& scene() const { return scene_; }
    // The fields the person has edited.
    unsigned edited() const { return edited_; }
    // Re-reads the rule sets and shows the edited scene.
    void refresh();

    // Save's rule: a name that is not blank once trimmed, and a rule set or
    // keep-awake.
    static bool canSave(const PlatformScene& scene);
    // The scene's condition is an empty group matching all: it always holds.
    static bool alwaysActive(const PlatformScene& scene);

private:
    struct RuleSetEntry {
        QString title;
        std::optional<Uuid> id;
        friend bool operator==(const RuleSetEntry&, const RuleSetEntry&) = default;
    };
    std::vector<RuleSetEntry> ruleSetEntries() const;
    // The scene as stored now, when it is.
    std::optional<PlatformScene> stored() const;
    // Takes what changed elsewhere into the fields not edited here; closes
    // the sheet when its stored scene has gone.
    void follow();
    void edit(Field field);

    WiFiController& controller_;
    PlatformScene scene_;
    std::function<void(const PlatformScene&)> save_;
    unsigned edited_ = 0;
    // The scene was stored when the sheet opened (an edit, not a new scene).
    bool existing_ = false;

    QLineEdit* name_;
    // The condition's slot: the scene's condition, passed through unchanged.
    WiFiConditionEditor* conditionEditor_;
    QLabel* hint_;
    QComboBox* ruleSet_;
    std::vector<RuleSetEntry> shownRuleSets_;
    QWidget* modeRow_;
    ModePicker* mode_;
    std::optional<ModePickerOf<WiFiMode>> modeOf_;
    Switch* keepAwake_;
    QPushButton* cancel_;
    QPushButton* saveButton_;
};

}  // namespace tovrin
