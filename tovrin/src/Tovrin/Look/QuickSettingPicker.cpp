/*
 * Shows a caption beside a pop-up menu and reports what the user picks without keeping the pick.
 * The owner fills the menu with `setChoices` and then marks an entry with `setSelected`, in that
 * order, because the index is checked against the entries present. A pick travels back through
 * `onChoose` after the menu has returned to the held index. The menu itself is a combo box that
 * paints a shortened copy of its entry, and the two static helpers update any combo box while
 * disturbing an open list as little as possible.
 */
#include "Tovrin/Look/QuickSettingPicker.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/FittedText.hpp"

#include <QAbstractItemView>
#include <QEvent>
#include <QHBoxLayout>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace tovrin {

// ---- menu ----------------------------------------------------------------------

ChoiceMenu::ChoiceMenu(QWidget* parent) : QComboBox(parent)
{
    // The size hint follows the entries each time they change, not just those present at the first
    // show.
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
}

// The style adds its frame and arrow round a field just wide enough for the ellipsis. The 2 extra
// pixels are the ones `textRect` takes off again, one on either side. The height stays the combo
// box's own.
QSize ChoiceMenu::minimumSizeHint() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QSize ellipsis(fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + 2, fontMetrics().height());
    const QSize least = style()->sizeFromContents(QStyle::CT_ComboBox, &option, ellipsis, this);
    return {least.width(), QComboBox::minimumSizeHint().height()};
}

QRect ChoiceMenu::textRect() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style draws the entry one pixel inside its field on either side.
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this)
        .adjusted(1, 0, -1, 0);
}

QString ChoiceMenu::shownText() const
{
    return fittedLine(fontMetrics(), currentText(), textRect().width());
}

void ChoiceMenu::paintEvent(QPaintEvent*)
{
    // As the combo box paints itself, with the entry's text cut to fit.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QString shown = shownText();
    // The whole entry where it is cut; a tip of the owner's own stays.
    if (toolTip().isEmpty() || toolTip() == ownTip_) {
        // `ownTip_` remembers the tip set here last, which is how a tip from the owner is told
        // apart and left alone. When the entry fits again it becomes empty and the tip is cleared.
        // Comparing first avoids setting the same tip on each repaint.
        ownTip_ = shown == currentText() ? QString() : wholeTextTip(currentText());
        if (toolTip() != ownTip_) {
            setToolTip(ownTip_);
        }
    }
    // Only the style option gets the cut text; `currentText()` stays whole for everyone who asks.
    option.currentText = shown;
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

// ---- picker --------------------------------------------------------------------

QuickSettingPicker::QuickSettingPicker(const QString& title, const QString& symbol, QWidget* parent)
    : QWidget(parent), symbol_(symbol)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* captionRow = new QHBoxLayout;
    captionRow->setSpacing(5);
    icon_ = new QLabel(this);
    caption_ = new QLabel(title, this);
    caption_->setObjectName("picker.caption");
    // The caption is never shortened.
    caption_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    captionRow->addWidget(icon_);
    captionRow->addWidget(caption_);
    row->addLayout(captionRow);
    row->addStretch(1);
    menu_ = new ChoiceMenu(this);
    menu_->setObjectName("picker.menu");
    menu_->setAccessibleName(title);
    menu_->setMaximumWidth(maximumMenuWidth);
    menu_->setAttribute(Qt::WA_MacSmallSize);
    row->addWidget(menu_, 0, Qt::AlignRight);
    // `activated` comes from the user's choice and not from `setCurrentIndex`, so putting the
    // entry back does not loop. It must go back before `onChoose`: if 0 is held and 2 is picked,
    // the menu returns to 0, and an owner that calls `setSelected(2)` in the callback has the last
    // word.
    connect(menu_, &QComboBox::activated, this, [this](int index) {
        menu_->setCurrentIndex(selected_);
        onChoose(index);
    });
    restyle();
}

void QuickSettingPicker::setChoices(const std::vector<QString>& choices)
{
    if (showChoices(*menu_, choices)) {
        // A refill leaves the combo box on an entry of its own choosing, so the held one is marked
        // again. `selected_` is kept even if it no longer fits: 4 shows nothing among three
        // choices and shows again once there are five.
        showCurrent(*menu_, selected_ < menu_->count() ? selected_ : -1, true);
    }
}

void QuickSettingPicker::setSelected(int index)
{
    // While the menu is still empty every index becomes -1.
    selected_ = index >= 0 && index < menu_->count() ? index : -1;
    showCurrent(*menu_, selected_, false);
}

bool QuickSettingPicker::showChoices(QComboBox& menu, const std::vector<QString>& choices)
{
    // Equal counts are checked first, which keeps the index into `choices` in range below. Texts
    // are compared in order, so the same choices in another order count as different.
    bool same = menu.count() == static_cast<int>(choices.size());
    for (int i = 0; same && i < menu.count(); ++i) {
        same = menu.itemText(i) == choices[static_cast<std::size_t>(i)];
    }
    // Refilled only when the choices differ: a refill empties an open menu's
    // list and loses its marked entry.
    if (same) {
        return false;
    }
    menu.clear();
    for (const auto& choice : choices) {
        menu.addItem(choice);
    }
    return true;
}

void QuickSettingPicker::showCurrent(QComboBox& menu, int index, bool refilled)
{
    // Read before the index is set, since afterwards the two would be equal and the open list
    // would not follow.
    const bool moved = menu.currentIndex() != index;
    if (moved) {
        menu.setCurrentIndex(index);
    }
    // An open list marks the entry it opened on: moved with the current one,
    // and otherwise left where the pointer has put it.
    if ((moved || refilled) && menu.view() != nullptr && menu.view()->isVisible() && index >= 0) {
        menu.view()->setCurrentIndex(menu.model()->index(index, menu.modelColumn(), menu.rootModelIndex()));
    }
}

// Sets the palette of the caption alone, not of this widget, so `changeEvent` is not set off
// again. The icon is a pixmap with its colour drawn in, and has to be made anew when the palette
// changes.
void QuickSettingPicker::restyle()
{
    QPalette secondary = palette();
    CardLook::setEnabledColor(secondary, QPalette::WindowText, CardLook::secondary(palette()));
    caption_->setPalette(secondary);
    caption_->setFont(CardLook::font(CardLook::TextStyle::callout));
    icon_->setPixmap(CardSymbols::pixmap(symbol_, CardLook::secondary(palette()), 13, devicePixelRatioF()));
    QFont small = CardLook::font(CardLook::TextStyle::caption);
    menu_->setFont(small);
}

void QuickSettingPicker::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        restyle();
    }
    QWidget::changeEvent(event);
}

}  // namespace tovrin
