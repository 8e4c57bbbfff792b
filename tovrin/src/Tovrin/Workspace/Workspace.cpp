#include "Tovrin/Workspace/Workspace.hpp"

#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "Tovrin/Look/WindowPlacement.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace tovrin {

Workspace::Workspace(WiFiController& wifi, QObject* parent) : QObject(parent), wifi_(wifi) {}

Workspace::~Workspace()
{
    returning_.clear();
    followReturning();
    delete window_.data();
}

void Workspace::make(CardModel* model, QWidget* card)
{
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QStringLiteral("workspace.window"));
    window->setWindowTitle(QStringLiteral("Tovrin"));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new WorkspaceWindow(&wifi_, model, wifi_.defaults(), window);
    // A sheet hidden with the window is still open: it holds the window's page.
    view->hiddenWithWindow = [this](const QWidget* sheet) {
        return std::any_of(hiddenSheets_.begin(), hiddenSheets_.end(),
                           [sheet](const HiddenSheet& hidden) { return hidden.sheet.data() == sheet; });
    };
    layout->addWidget(view);
    window->resize(1020, 620);
    if (const QScreen* screen = card != nullptr ? card->screen() : QGuiApplication::primaryScreen()) {
        QRect placed(QPoint(), window->size());
        placed.moveCenter(screen->availableGeometry().center());
        // Its own area, as every place of a window is kept: move() would put
        // the frame there under a window manager, a title bar higher.
        window->setGeometry(placed);
    }
    window->installEventFilter(this);
    window_ = window;
}

void Workspace::show(CardModel* model, QWidget* card)
{
    const bool onScreen = window_ && window_->isVisible();
    if (!window_) {
        make(model, card);
    } else if (!window_->isVisible()) {
        // From where the person left it: one minimised before it was closed
        // may since have been moved off screen by the window manager.
        window_->setGeometry(WindowPlacement::leftAt(window_));
    }
    if (card != nullptr && card->isVisible()) {
        if (const QScreen* screen = card->screen()) {
            const QRect visible = screen->availableGeometry();
            if (!visible.intersects(window_->frameGeometry())) {
                QRect moved = window_->frameGeometry();
                moved.moveCenter(visible.center());
                window_->move(moved.topLeft());
            }
        }
    }
    // Fitted to the screen before the morph takes the window's place as its end.
    WindowPlacement::fit(window_);
    transition_.open(window_, card);
    if (onScreen) {
        frontSheet();
    }
    wifi_.workspaceOpened();
}

void Workspace::frontSheet()
{
    // Hidden sheets come back with the window (showSheets); one open over a
    // window already on screen comes forward with it, the innermost in front.
    QWidget* front = nullptr;
    for (QWidget* child : window_->findChildren<QWidget*>()) {
        const Qt::WindowType type = child->windowType();
        if ((type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet) && child->isVisible()) {
            if (child->isMinimized()) {
                child->showNormal();
            }
            child->raise();
            front = child;
        }
    }
    if (front != nullptr) {
        front->activateWindow();
    }
}

bool Workspace::prepareForCard()
{
    if (transition_.overlay) {
        return false;
    }
    // Qt closes windows without an animation of its own.
    if (window_ && (window_->isVisible() || window_->isMinimized())) {
        window_->close();
    }
    return true;
}

Workspace::HiddenSheet Workspace::left(QWidget& sheet)
{
    // Where the person left it: one minimised with the window may since
    // have been moved off screen by the window manager.
    HiddenSheet hidden{&sheet, WindowPlacement::leftAt(&sheet), sheet.focusWidget(), {}};
    // A spin box's and an editable drop-down's text is a QLineEdit too.
    for (QLineEdit* field : sheet.findChildren<QLineEdit*>()) {
        hidden.fields.push_back(
            {field, field->text(), field->cursorPosition(), field->selectionStart(), field->selectionLength()});
    }
    return hidden;
}

void Workspace::restore(const HiddenSheet& hidden)
{
    for (const auto& kept : hidden.fields) {
        QLineEdit* field = kept.field;
        // A text changed meanwhile (by the sheet following a change made
        // elsewhere) keeps where that change left its cursor.
        if (field == nullptr || field->text() != kept.text) {
            continue;
        }
        if (kept.selectionLength > 0) {
            // The cursor stays at the end of the selection it was at: a
            // selection made leftwards has it at the start.
            if (kept.cursor == kept.selectionStart) {
                field->setSelection(kept.selectionStart + kept.selectionLength, -kept.selectionLength);
            } else {
                field->setSelection(kept.selectionStart, kept.selectionLength);
            }
        } else {
            field->deselect();
            field->setCursorPosition(kept.cursor);
        }
    }
}

bool Workspace::inSheet(const QWidget* widget, const HiddenSheet& hidden)
{
    return widget != nullptr && hidden.sheet != nullptr && widget->window() == hidden.sheet;
}

void Workspace::hideSheets()
{
    // Hidden again before the person acted: what is left now is kept afresh.
    returning_.clear();
    followReturning();
    // findChildren walks down, so an alert over a sheet comes after the sheet.
    // Menus and other popups close by themselves and are not brought back.
    for (QWidget* child : window_->findChildren<QWidget*>()) {
        const Qt::WindowType type = child->windowType();
        if ((type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet) && child->isVisible()) {
            hiddenSheets_.push_back(left(*child));
        }
    }
    for (const HiddenSheet& hidden : hiddenSheets_) {
        if (hidden.sheet) {
            hidden.sheet->hide();
        }
    }
    WindowPlacement::sheetsToComeBack(window_, !hiddenSheets_.empty());
}

void Workspace::showSheets()
{
    if (!window_ || !window_->isVisible()) {
        return;
    }
    for (HiddenSheet& hidden : std::exchange(hiddenSheets_, {})) {
        QWidget* sheet = hidden.sheet;
        // A sheet goes with its page when another page is chosen meanwhile,
        // and a sheet whose object has gone meanwhile is closed by its page.
        if (sheet == nullptr) {
            continue;
        }
        // Over its window, wherever that came back (put back on the screen,
        // moved while away); an alert over its sheet, already back. Its own
        // area, as every place of a window is kept: moving the frame instead
        // would put it a title bar lower under a window manager that has
        // forgotten the frame of a minimised window.
        sheet->resize(hidden.place.size());
        sheet->setGeometry(WindowPlacement::overItsWindow(sheet));
        // One minimised with the window when it was closed comes back on screen.
        sheet->showNormal();
        restore(hidden);
        // The keyboard goes back to its control when the sheet is activated.
        if (hidden.keyboard != nullptr && inSheet(hidden.keyboard, hidden) && hidden.keyboard->isVisible()) {
            hidden.keyboard->setFocus(Qt::ActiveWindowFocusReason);
        }
        sheet->raise();
        sheet->activateWindow();
        returning_.push_back(std::move(hidden));
    }
    WindowPlacement::sheetsToComeBack(window_, false);
    followReturning();
}

void Workspace::followReturning()
{
    std::erase_if(returning_, [](const HiddenSheet& hidden) { return hidden.sheet == nullptr; });
    // Every event passes here only while a sheet that came back waits for
    // the person's first key or click.
    if (returning_.empty()) {
        qApp->removeEventFilter(this);
    } else {
        qApp->installEventFilter(this);
    }
}

bool Workspace::returningEvent(QObject* watched, QEvent* event)
{
    if (!watched->isWidgetType()) {
        return false;
    }
    const auto* widget = static_cast<const QWidget*>(watched);
    switch (event->type()) {
    case QEvent::FocusIn:
        // The window manager activates the sheet again (after the window
        // under it, say): the fields are put back as they were left.
        if (static_cast<const QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason) {
            for (const HiddenSheet& hidden : returning_) {
                if (inSheet(widget, hidden)) {
                    restore(hidden);
                }
            }
        }
        return false;
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
        // The person acts, in a sheet or anywhere else: from now on the
        // sheets are theirs, and the keyboard goes where they take it.
        returning_.clear();
        followReturning();
        return false;
    default:
        return false;
    }
}

bool Workspace::eventFilter(QObject* watched, QEvent* event)
{
    if (!returning_.empty() && returningEvent(watched, event)) {
        return true;
    }
    if (watched == window_.data()) {
        // A minimised window hides and shows spontaneously; its sheets stay with it then.
        if (event->type() == QEvent::Close) {
            wifi_.workspaceClosed();
        } else if (event->type() == QEvent::Hide && !event->spontaneous()) {
            hideSheets();
        } else if (event->type() == QEvent::Show && !event->spontaneous()) {
            // The sheets come over the window once it is there: after the
            // morph, or once it has been raised and made active.
            if (transition_.overlay) {
                connect(transition_.overlay, &QObject::destroyed, this, &Workspace::showSheets, Qt::UniqueConnection);
            } else {
                QTimer::singleShot(0, this, &Workspace::showSheets);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tovrin
