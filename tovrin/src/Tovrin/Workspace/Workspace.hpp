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
    // The window's own windows (sheets, alerts) go and come with it: Qt
    // hides a window's child widgets with it, but not its child windows.
    void hideSheets();
    void showSheets();

    WiFiController& wifi_;
    WorkspaceTransition transition_{0.42};
    QPointer<QWidget> window_;
    // A sheet hidden with the window, as it was left: its place on the
    // screen (the client area, which a window manager keeps as it is when
    // asked for it; its frame it may draw elsewhere) and each text field's
    // cursor and selection, which showing a dialog would reset (Qt gives
    // its focus field the focus as if tabbed to, which selects all).
    struct HiddenSheet {
        struct Field {
            QPointer<QLineEdit> field;
            int cursor = 0;
            int selectionStart = -1;
            int selectionLength = 0;
        };
        QPointer<QWidget> sheet;
        QRect place;
        std::vector<Field> fields;
    };
    static HiddenSheet left(QWidget& sheet);
    static void restore(const HiddenSheet& hidden);
    // The sheets hidden with the window, outermost first.
    std::vector<HiddenSheet> hiddenSheets_;
};

}  // namespace tovrin
