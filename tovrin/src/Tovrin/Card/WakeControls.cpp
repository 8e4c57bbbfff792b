/*
 * Builds the column of title, mode switch, agent card and duration chooser, and turns lengths in
 * seconds into text. A click runs in a circle: the picker calls the model's action, the model
 * signals a change, and refresh() sets the pickers and shows the section that fits the mode.
 * Colours and fonts take a separate path, through changeEvent() and restyle().
 */
#include "Tovrin/Card/WakeControls.hpp"

#include "Tovrin/Card/AgentCard.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/QuickSettingPicker.hpp"
#include "Tovrin/Look/Strings.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

namespace tovrin {

namespace {

// Only a count of exactly 1 takes the singular key, so 0 uses the plural one.
QString unit(long long count, std::string_view one, std::string_view many)
{
    return qs(Strings::format(count == 1 ? one : many, {static_cast<std::int64_t>(count)}));
}

}  // namespace

QString formatDuration(double seconds)
{
    // Negative lengths count as 0 and fractions of a second are dropped: 5400.9 becomes 5400,
    // giving 1 hour and 1800 / 60 = 30 minutes.
    const auto whole = static_cast<long long>(std::trunc(std::max(0.0, seconds)));
    const long long hours = whole / 3600;
    const long long minutes = (whole % 3600) / 60;
    QStringList parts;
    if (hours > 0) {
        parts << unit(hours, "panel.duration.hour", "panel.duration.hours");
    }
    // Minutes stay even at zero when there are no hours, so the text is never empty: 59 seconds
    // gives 0 minutes, while 7200 gives the hours alone.
    if (minutes > 0 || hours == 0) {
        parts << unit(minutes, "panel.duration.minute", "panel.duration.minutes");
    }
    return parts.join(", ");
}

QString durationTitle(KeepDuration duration)
{
    // A duration without a length in seconds is the unlimited one.
    if (const auto length = seconds(duration)) {
        return formatDuration(*length);
    }
    return qs(Strings::text("panel.duration.unlimited"));
}

WakeControls::WakeControls(CardModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setObjectName("wake");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    icon_ = new QLabel(this);
    title_ = new QLabel(qs(Strings::text("panel.keepAwake")), this);
    title_->setObjectName("wake.title");
    titleRow->addWidget(icon_);
    titleRow->addWidget(title_);
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    switcher_ = new ModePicker(qs(Strings::text("panel.keepAwake")),
                               {{"wake.mode.off", qs(Strings::text("panel.mode.off")), "power"},
                                {"wake.mode.agentOnly", qs(Strings::text("panel.mode.agentOnly")), "terminal"},
                                {"wake.mode.always", qs(Strings::text("panel.mode.always")), "infinity"}},
                               this);
    switcher_->setObjectName("wake.mode");
    // These values pair with the switch's entries above by position, so change both lists
    // together.
    adapter_ = std::make_unique<ModePickerOf<AwakeMode>>(
        switcher_, std::vector<AwakeMode>{AwakeMode::off, AwakeMode::agentOnly, AwakeMode::always});
    adapter_->onSelect([this](const AwakeMode& mode) { model_.onSelectMode(mode); });
    column->addWidget(switcher_);

    agentCard_ = new AgentCard(this);
    column->addWidget(agentCard_);

    duration_ = new QuickSettingPicker(qs(Strings::text("panel.duration.title")), "timer", this);
    duration_->setObjectName("wake.duration");
    std::vector<QString> choices;
    // The choices follow the order of allKeepDurations: onChoose and refresh() both use a row's
    // index as an index into that array.
    for (auto duration : allKeepDurations) {
        choices.push_back(durationTitle(duration));
    }
    duration_->setChoices(choices);
    duration_->onChoose = [this](int index) {
        // at() throws on an index outside the array; a negative one turns into a huge number and
        // throws too.
        model_.onSelectDuration(allKeepDurations.at(static_cast<std::size_t>(index)));
    };
    column->addWidget(duration_);

    connect(&model_, &CardModel::changed, this, &WakeControls::refresh);
    // The signal reports later changes only, so the first look and state are set here.
    restyle();
    refresh();
}

void WakeControls::refresh()
{
    const AwakeMode mode = model_.mode();
    adapter_->setSelected(mode);
    agentCard_->setVisible(mode == AwakeMode::agentOnly);
    if (mode == AwakeMode::agentOnly) {
        agentCard_->setActivity(model_.agentActivity());
    }
    duration_->setVisible(mode == AwakeMode::always);
    // If no entry equals the model's duration, -1 goes to the picker.
    int index = -1;
    for (std::size_t i = 0; i < allKeepDurations.size(); ++i) {
        if (allKeepDurations[i] == model_.selectedDuration()) {
            index = static_cast<int>(i);
        }
    }
    duration_->setSelected(index);
}

void WakeControls::restyle()
{
    title_->setFont(CardLook::font(CardLook::TextStyle::headline));
    // The pixmap is drawn in the colour and pixel ratio of this moment, so a new palette needs a
    // new pixmap.
    icon_->setPixmap(CardSymbols::pixmap("laptopcomputer", CardLook::primary(palette()), 15, devicePixelRatioF()));
}

void WakeControls::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        restyle();
    }
    QWidget::changeEvent(event);
}

}  // namespace tovrin
