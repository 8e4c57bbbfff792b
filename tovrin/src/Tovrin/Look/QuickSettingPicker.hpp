#pragma once
// A captioned row with a small pop-up menu at its trailing end, never wider
// than `maximumMenuWidth`; an entry too long for it ends in an ellipsis. It keeps
// no selection: it shows the index it is given and reports a choice through
// `onChoose`, then goes back to the given index until the owner sets a new
// one.

#include <QComboBox>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <vector>

namespace tovrin {

// A pop-up menu whose shown entry is cut with an ellipsis when the menu is
// narrower than its text, as every one-line text is (`fittedLine`), the whole
// entry then in its tool tip. Its natural width fits its longest entry; a
// layout may shrink it down to the ellipsis. Every menu of names is one.
class ChoiceMenu final : public QComboBox {
    Q_OBJECT
public:
    explicit ChoiceMenu(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The current entry as drawn at the present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Where the style draws the entry's text.
    QRect textRect() const;
    QString ownTip_;
};

class QuickSettingPicker final : public QWidget {
    Q_OBJECT
public:
    static constexpr int maximumMenuWidth = 128;

    QuickSettingPicker(const QString& title, const QString& symbol, QWidget* parent = nullptr);

    void setChoices(const std::vector<QString>& choices);
    // -1 or an index outside the choices shows no entry as chosen.
    void setSelected(int index);
    int selected() const { return selected_; }
    QComboBox* menu() const { return menu_; }

    // Fills `menu` with `choices` unless it lists them already; true when it
    // was filled.
    static bool showChoices(QComboBox& menu, const std::vector<QString>& choices);
    // Marks entry `index` as current, in an open list as well when it moved
    // or the list was `refilled`.
    static void showCurrent(QComboBox& menu, int index, bool refilled);
    QLabel* caption() const { return caption_; }

    std::function<void(int)> onChoose = [](int) {};

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    QString symbol_;
    QLabel* icon_;
    QLabel* caption_;
    QComboBox* menu_;
    int selected_ = -1;
};

}  // namespace tovrin
