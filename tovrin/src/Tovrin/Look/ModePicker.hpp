#pragma once
// A segmented row of option buttons: symbol over caption, the selected one
// filled blue. It holds no selection: it shows the index it is given and
// reports a press or an arrow key through `onSelect`, so the owner's model
// stays the only truth. moc has no templates, so the widget works on indices
// and `ModePickerOf` adapts it to an option type.

#include <QObject>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <vector>

namespace tovrin {

class ModeButton final : public QToolButton {
    Q_OBJECT
public:
    explicit ModeButton(QWidget* parent = nullptr);
    void setSymbol(const QString& symbol);
    void setSelectedLook(bool selected);
    void setDifferentiate(bool on);
    bool selectedLook() const { return selected_; }
    bool showsCheckmark() const { return selected_ && differentiate_; }
    // Focused while the user moves through the controls with the keyboard.
    bool showsFocusFrame() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect(int width) const;
    QString symbol_;
    bool selected_ = false;
    bool differentiate_ = false;
};

class ModePicker final : public QWidget {
    Q_OBJECT
public:
    struct Option {
        QString key;  // names the button: <objectName>.<key>
        QString title;
        QString symbol;
    };

    ModePicker(QString label, std::vector<Option> options, QWidget* parent = nullptr);

    // -1 or any index outside the options selects none.
    void setSelected(int index);
    int selected() const { return selected_; }
    void setDifferentiateWithoutColor(bool on);
    ModeButton* button(int index) const { return buttons_.at(static_cast<std::size_t>(index)); }
    int count() const { return static_cast<int>(buttons_.size()); }

    std::function<void(int)> onSelect = [](int) {};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<ModeButton*> buttons_;
    int selected_ = -1;
};

// Whether the desktop asks for high contrast (DesktopContrast), which shows
// the selected option's checkmark; off where nothing says.
bool systemDifferentiateWithoutColor();

template <typename T>
class ModePickerOf {
public:
    ModePickerOf(ModePicker* picker, std::vector<T> options) : picker_(picker), options_(std::move(options)) {}
    void setSelected(const T& value)
    {
        int index = -1;
        for (std::size_t i = 0; i < options_.size(); ++i) {
            if (options_[i] == value) {
                index = static_cast<int>(i);
                break;
            }
        }
        picker_->setSelected(index);
    }
    void onSelect(std::function<void(const T&)> select)
    {
        picker_->onSelect = [options = options_, select = std::move(select)](int index) {
            select(options.at(static_cast<std::size_t>(index)));
        };
    }
    ModePicker* widget() const { return picker_; }

private:
    ModePicker* picker_;
    std::vector<T> options_;
};

}  // namespace tovrin
