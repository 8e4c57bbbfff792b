/*
 * Keeps three things in step for one scene: a working copy, a bit set of the fields touched here,
 * and the controls. A control's signal writes into the copy and calls edit, which sets the field's
 * bit and redraws through refresh. A change in the controller comes in through follow, which folds
 * the stored scene into the copy before the same refresh. Save runs follow first, then hands the
 * whole copy to the callback and leaves closing the sheet to the caller.
 */
#include "Tovrin/Workspace/SceneEditor.hpp"

#include "Tovrin/Look/QuickSettingPicker.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace tovrin {

namespace {

QLabel* fieldLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(CardLook::font(CardLook::TextStyle::callout));
    return label;
}

}  // namespace

bool SceneEditor::canSave(const PlatformScene& scene)
{
    // Trimmed only to decide: the name is saved as typed.
    const bool named = !qs(scene.name).trimmed().isEmpty();
    // Condition and mode do not count here: a named scene with no rule set and no keep-awake
    // cannot be saved, even if its mode is force.
    return named && (scene.ruleSet.has_value() || scene.keepAwake);
}

bool SceneEditor::alwaysActive(const PlatformScene& scene)
{
    // get_if gives null when the predicate holds something other than a group, so a single
    // condition is not reported as constant. Nor is an empty group with another match, or an "all"
    // group holding one condition.
    const auto* group = std::get_if<PlatformPredicate::Group>(&scene.condition.predicate.value());
    return group != nullptr && group->match == PlatformMatch::all && group->conditions.empty();
}

// The fields argument is a sum of Field bits. With 5 (name 1 + ruleSet 4) the name and rule set
// come from the edited scene, while condition, mode and keep-awake stay as stored; 0 returns the
// stored scene untouched. The id and the enabled flag have no bit, so a scene switched off
// elsewhere stays off when the sheet saves.
PlatformScene SceneEditor::merged(PlatformScene stored, const PlatformScene& edited, unsigned fields)
{
    if ((fields & name) != 0) {
        stored.name = edited.name;
    }
    if ((fields & condition) != 0) {
        stored.condition = edited.condition;
    }
    if ((fields & ruleSet) != 0) {
        stored.ruleSet = edited.ruleSet;
    }
    if ((fields & wifiMode) != 0) {
        stored.wifiMode = edited.wifiMode;
    }
    if ((fields & keepAwake) != 0) {
        stored.keepAwake = edited.keepAwake;
    }
    return stored;
}

SceneEditor::SceneEditor(PlatformScene scene, WiFiController& controller,
                         std::function<void(const PlatformScene&)> save, QWidget* parent)
    : QDialog(parent), controller_(controller), scene_(std::move(scene)), save_(std::move(save))
{
    setObjectName("sceneEditor");
    // Asked once, at opening: follow needs it later to tell a scene that has been deleted from one
    // that was not stored yet, since stored() is empty for both.
    existing_ = stored().has_value();
    setWindowTitle(wifiText("Edit scene"));
    setMinimumSize(minimumWidth, minimumHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(12);

    auto* title = new QLabel(wifiText("Edit scene"), this);
    title->setObjectName("sceneEditor.title");
    title->setFont(CardLook::font(CardLook::TextStyle::title2, QFont::Bold));
    outer->addWidget(title);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own, where the focus would show nowhere: it
    // follows the focus of the controls inside.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(2, 2, 2, 2);
    column->setSpacing(14);

    auto* nameRow = new QHBoxLayout;
    auto* nameLabel = fieldLabel(wifiText("Scene name"), content);
    nameRow->addWidget(nameLabel);
    name_ = new QLineEdit(content);
    name_->setObjectName("sceneEditor.name");
    name_->setAccessibleName(nameLabel->text());
    name_->setText(qs(scene_.name));
    nameLabel->setBuddy(name_);
    nameRow->addWidget(name_, 1);
    column->addLayout(nameRow);

    auto* conditions = new QGroupBox(wifiText("Conditions"), content);
    conditions->setObjectName("sceneEditor.conditions");
    auto* conditionColumn = new QVBoxLayout(conditions);
    conditionColumn->setContentsMargins(6, 6, 6, 6);
    // Edits land in this sheet's copy of the scene; Save stores them.
    conditionEditor_ = new WiFiConditionEditor(
        ConditionHandle{[this] { return scene_.condition; },
                        [this](PlatformCondition condition) {
                            // The copy is written before edit runs, because edit redraws the hint
                            // and the Save button from scene_.
                            scene_.condition = std::move(condition);
                            edit(Field::condition);
                        }},
        controller_, nullptr, conditions);
    conditionEditor_->setObjectName("sceneEditor.condition");
    conditionColumn->addWidget(conditionEditor_);
    column->addWidget(conditions);

    hint_ = new SecondaryLabel(wifiText("This scene is always active while enabled."), content);
    hint_->setObjectName("sceneEditor.alwaysActiveHint");
    hint_->setFont(CardLook::font(CardLook::TextStyle::caption));
    hint_->setWordWrap(true);
    column->addWidget(hint_);

    auto* ruleSetRow = new QHBoxLayout;
    auto* ruleSetLabel = fieldLabel(wifiText("Wi-Fi rule set"), content);
    ruleSetRow->addWidget(ruleSetLabel);
    // A long set name ends in "…" within the row.
    ruleSet_ = new ChoiceMenu(content);
    ruleSet_->setObjectName("sceneEditor.ruleSet");
    ruleSet_->setAccessibleName(ruleSetLabel->text());
    ruleSet_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    ruleSetLabel->setBuddy(ruleSet_);
    ruleSetRow->addWidget(ruleSet_);
    ruleSetRow->addStretch(0);
    column->addLayout(ruleSetRow);

    modeRow_ = new QWidget(content);
    modeRow_->setObjectName("sceneEditor.switchModeRow");
    auto* modeLayout = new QHBoxLayout(modeRow_);
    modeLayout->setContentsMargins(0, 0, 0, 0);
    modeLayout->addWidget(fieldLabel(wifiText("Switch mode"), modeRow_));
    mode_ = new ModePicker(wifiText("Switch mode"),
                           {{"sceneEditor.switchMode.off", wifiText("Off"), "power"},
                            {"sceneEditor.switchMode.waitForAgent", wifiText("Wait for Agent"), "hourglass"},
                            {"sceneEditor.switchMode.force", wifiText("Force switch"), "bolt.fill"}},
                           modeRow_);
    mode_->setObjectName("sceneEditor.switchMode");
    modeLayout->addWidget(mode_, 1);
    // The modes stand in the same order as the picker's three entries above, so a new mode has to
    // go to the same position in both lists.
    modeOf_.emplace(mode_, std::vector<WiFiMode>{WiFiMode::off, WiFiMode::waitForAgent, WiFiMode::force});
    column->addWidget(modeRow_);

    auto* awakeRow = new QHBoxLayout;
    const QString awakeTitle = wifiText("Keep system awake, allow display sleep");
    awakeRow->addWidget(fieldLabel(awakeTitle, content), 1);
    keepAwake_ = new Switch(content);
    keepAwake_->setObjectName("sceneEditor.keepAwake");
    keepAwake_->setAccessibleName(awakeTitle);
    awakeRow->addWidget(keepAwake_);
    column->addLayout(awakeRow);
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(wifiText("Cancel"), this);
    cancel_->setObjectName("sceneEditor.cancel");
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    saveButton_ = new QPushButton(wifiText("Save"), this);
    saveButton_->setObjectName("sceneEditor.save");
    // Return presses Save, whichever control has the focus; while Save is
    // disabled Return does nothing.
    saveButton_->setAutoDefault(false);
    saveButton_->setDefault(true);
    buttons->addWidget(saveButton_);
    outer->addLayout(buttons);

    // textEdited fires for typing but not for setText, so the name that follow writes into the
    // field is not marked as edited here.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        scene_.name = text.toStdString();
        edit(Field::name);
    });
    // activated fires for a person's choice and not for setCurrentIndex, so refresh can move the
    // selection without setting the ruleSet bit.
    connect(ruleSet_, &QComboBox::activated, this, [this](int index) {
        // The index counts rows of the box, which refresh fills from shownRuleSets_ in the same
        // order; row 0 carries no id and clears the scene's rule set.
        if (index >= 0 && index < static_cast<int>(shownRuleSets_.size())) {
            scene_.ruleSet = shownRuleSets_[static_cast<std::size_t>(index)].id;
            edit(Field::ruleSet);
        }
        refresh();
    });
    modeOf_->onSelect([this](const WiFiMode& mode) {
        scene_.wifiMode = mode;
        edit(Field::wifiMode);
    });
    connect(keepAwake_, &QAbstractButton::clicked, this, [this] {
        // Flips the value in the copy rather than reading the switch; the refresh inside edit then
        // sets the switch to match.
        scene_.keepAwake = !scene_.keepAwake;
        edit(Field::keepAwake);
    });
    // Escape rejects the dialog: Cancel does the same.
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(saveButton_, &QPushButton::clicked, this, [this] {
        // Brings the untouched fields up to date before saving. canSave is asked again afterwards,
        // because a value taken over here may have made the scene unsavable since the click.
        follow();
        if (canSave(scene_) && save_) {
            save_(scene_);
        }
    });
    connect(&controller_, &WiFiController::changed, this, &SceneEditor::follow);
    // First fill: until this call the rule set box is empty, and the hint, the mode, the switch
    // and Save do not reflect the scene yet.
    refresh();
    name_->setFocus();
}

// Looks the scene up by id and returns a copy, so the result stays valid when the controller's
// list changes.
std::optional<PlatformScene> SceneEditor::stored() const
{
    const auto& scenes = controller_.platform().scenes;
    const auto found = std::find_if(scenes.begin(), scenes.end(), [&](const PlatformScene& s) { return s.id == scene_.id; });
    return found != scenes.end() ? std::optional(*found) : std::nullopt;
}

void SceneEditor::edit(Field field)
{
    // Bits are added and not taken back: a field edited and then returned to its old value still
    // belongs to the sheet and is written on Save.
    edited_ |= field;
    refresh();
}

void SceneEditor::follow()
{
    const auto now = stored();
    if (!now) {
        // Its scene deleted meanwhile: the sheet goes (and, hidden with the
        // window, does not come back); a new scene is only in the sheet.
        if (existing_) {
            reject();
        } else {
            refresh();
        }
        return;
    }
    // If only the rule set was edited (bits 4) and the scene is renamed elsewhere, next has the
    // new name and the sheet's rule set.
    const PlatformScene next = merged(*now, scene_, edited_);
    if (next != scene_) {
        // Has to be compared before scene_ is overwritten on the next line, or the difference is
        // lost.
        const bool conditionMoved = next.condition != scene_.condition;
        scene_ = next;
        // setText moves the cursor to the end and drops the undo history, so it is skipped when
        // the field already shows the name.
        if (name_->text() != qs(scene_.name)) {
            name_->setText(qs(scene_.name));
        }
        if (conditionMoved) {
            // The sheet's own refresh does not touch the condition editor, so it is told here, and
            // only when the condition came from elsewhere.
            conditionEditor_->refresh();
        }
    }
    // Runs even when the scene is unchanged, since the controller may have signalled a renamed,
    // added or removed rule set.
    refresh();
}

std::vector<SceneEditor::RuleSetEntry> SceneEditor::ruleSetEntries() const
{
    const auto& sets = controller_.preferences().sets;
    std::vector<RuleSetEntry> entries{{wifiText("Use daily settings"), std::nullopt}};
    // A scene may point to a set that is gone. With sets A and B and a scene pointing to C, the
    // entries are daily settings, "Rule set removed" with C's id, A, B. Without the extra entry
    // refresh would find no row for C and the box would show another choice.
    if (scene_.ruleSet && std::none_of(sets.begin(), sets.end(),
                                       [&](const WiFiRuleSet& set) { return set.id == *scene_.ruleSet; })) {
        entries.push_back({wifiText("Rule set removed"), scene_.ruleSet});
    }
    for (const auto& set : sets) {
        entries.push_back({qs(set.name), set.id});
    }
    return entries;
}

void SceneEditor::refresh()
{
    const auto entries = ruleSetEntries();
    // Entries compare by title and id, so a renamed set also refills the box. Clearing loses the
    // current row, which the loop below sets again.
    if (entries != shownRuleSets_) {
        shownRuleSets_ = entries;
        ruleSet_->clear();
        for (const auto& entry : shownRuleSets_) {
            ruleSet_->addItem(entry.title);
        }
    }
    // One entry matches in each case: the first for no rule set, the "removed" one for a missing
    // set, or the set's own.
    for (std::size_t i = 0; i < shownRuleSets_.size(); ++i) {
        if (shownRuleSets_[i].id == scene_.ruleSet) {
            ruleSet_->setCurrentIndex(static_cast<int>(i));
            break;
        }
    }
    hint_->setVisible(alwaysActive(scene_));
    // Hidden without a rule set; the mode stays in the scene for when one is
    // chosen again.
    modeRow_->setVisible(scene_.ruleSet.has_value());
    modeOf_->setSelected(scene_.wifiMode);
    keepAwake_->setOn(scene_.keepAwake);
    saveButton_->setEnabled(canSave(scene_));
}

}  // namespace tovrin
