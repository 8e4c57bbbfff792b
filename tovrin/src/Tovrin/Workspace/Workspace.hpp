#pragma once
// The workspace: its window, made at the first opening and kept (closing
// only hides it, so its pages keep their state), and the move from the card
// into it. The sheets open over the window belong to it the same way: they
// hide with it and come back with it, as they were. Owned by whoever owns
// the card; the Wi-Fi engine only hears that the window opened or closed,
// which keeps it scanning while someone looks.
//
// Main thread only. Must go before the engine it was made with.

#include "Tovrin/Workspace/WorkspaceTransition.hpp"

#include <QObject>
#include <QLineEdit>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>
#include <vector>

namespace tovrin {

class CardModel;
class WiFiController;

class Workspace final : public QObject {
    Q_OBJECT
public:
    explicit Workspace(WiFiController& wifi, QObject* parent = nullptr);
    ~Workspace() override;

    // Shows the window; from a visible card it morphs out of it, else it
    // simply comes forward. `model` may be null (no card header).
    void show(CardModel* model, QWidget* card);
    // False while the window's opening animation runs; else closes the
    // window (no animation) and answers true.
    bool prepareForCard();
    // The window, once made (for tests and screenshots).
    QWidget* window() const { return window_; }
    WorkspaceTransition& transition() { return transition_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void make(CardModel* model, QWidget* card);
    // Brings the sheets open over the window on screen in front of it.
    void frontSheet();
    // The window's own windows (sheets, alerts) go and come with it: Qt
    // hides a window's child widgets with it, but not its child windows.
    void hideSheets();
    void showSheets();

    WiFiController& wifi_;
    WorkspaceTransition transition_{0.42};
    QPointer<QWidget> window_;
    // A sheet hidden with the window, as it was left: its place on the
    // screen, of which only the size counts (it comes back over its window,
    // wherever that is), the control that had the keyboard, and each text
    // field's text, cursor and selection, which showing a dialog would
    // reset (Qt gives its focus field the focus as if tabbed to, which
    // selects all), and a window manager's activations after it too (a
    // field Qt finds without the focus as its window is activated loses its
    // selection).
    struct HiddenSheet {
        struct Field {
            QPointer<QLineEdit> field;
            QString text;
            int cursor = 0;
            int selectionStart = -1;
            int selectionLength = 0;
        };
        QPointer<QWidget> sheet;
        QRect place;
        QPointer<QWidget> keyboard;
        std::vector<Field> fields;
    };
    static HiddenSheet left(QWidget& sheet);
    static void restore(const HiddenSheet& hidden);
    // Whether `widget` lies in the sheet `hidden` keeps.
    static bool inSheet(const QWidget* widget, const HiddenSheet& hidden);
    // Follows the sheets that came back until the person acts (a key, a
    // click): each time one is activated meanwhile its fields are put back
    // as they were left. The window activated after them hands the keyboard
    // on to the sheet in front by itself (WindowPlacement).
    void followReturning();
    bool returningEvent(QObject* watched, QEvent* event);
    // The sheets hidden with the window, outermost first.
    std::vector<HiddenSheet> hiddenSheets_;
    // The sheets that came back and in which the person has not acted yet.
    std::vector<HiddenSheet> returning_;
};

}  // namespace tovrin
