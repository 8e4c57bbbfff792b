#pragma once
// A segmented row of option buttons: symbol over caption, the selected one
// filled blue. It holds no selection: it shows the index it is given and
// reports a press or an arrow key through `onSelect`, so the owner's model
// stays the only truth. moc has no templates, so the widget works on indices
// and `ModePickerOf` adapts it to an option type.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QToolButton>
#include <QVariant>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tovrin {

// Whether the desktop asks for high contrast, so that a selection is shown
// by more than its colour. Qt 6.4 has no such hint; the desktop portal's
// Settings has: first the portable "org.freedesktop.appearance" "contrast"
// (1 asks for high contrast), then, from portals older than that key,
// GNOME's own "high-contrast" switch and its "HighContrast" theme. Asked
// without blocking and followed as it changes; until an answer comes, and
// where nothing answers, the answer is "not high".
class DesktopContrast final : public QObject {
    Q_OBJECT
public:
    enum class State { asking, unavailable, normal, high };

    explicit DesktopContrast(const QDBusConnection& bus, QObject* parent = nullptr);

    State state() const { return state_; }
    bool high() const { return state_ == State::high; }

    // The application's, made by `follow`; none before (no display, tests).
    static DesktopContrast* current();
    // Starts following the desktop on `bus`, in place of any earlier one.
    static void follow(const QDBusConnection& bus);

    // What one setting says: none when it is not one of the settings read,
    // or holds something else than expected.
    static std::optional<bool> meaning(const QString& group, const QString& key, const QVariant& value);

signals:
    void changed();

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void ask(std::size_t setting, bool oldMethod);
    void settle(State state, std::size_t setting);

    QDBusConnection bus_;
    State state_ = State::asking;
    // The setting the answer came from; a later one never overrides it.
    std::size_t answeredBy_ = 0;
};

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

// Whether the desktop asks for high contrast (DesktopContrast below), which shows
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
