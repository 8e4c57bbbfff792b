#include "Tovrin/Workspace/Workspace.hpp"

#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace tovrin {

Workspace::Workspace(WiFiController& wifi, QObject* parent) : QObject(parent), wifi_(wifi) {}

Workspace::~Workspace()
{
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
    layout->addWidget(new WorkspaceWindow(&wifi_, model, wifi_.defaults(), window));
    window->resize(1020, 620);
    if (const QScreen* screen = card != nullptr ? card->screen() : QGuiApplication::primaryScreen()) {
        QRect placed(QPoint(), window->size());
        placed.moveCenter(screen->availableGeometry().center());
        window->move(placed.topLeft());
    }
    window->installEventFilter(this);
    window_ = window;
}

void Workspace::show(CardModel* model, QWidget* card)
{
    if (!window_) {
        make(model, card);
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
    transition_.open(window_, card);
    wifi_.workspaceOpened();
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

bool Workspace::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_.data() && event->type() == QEvent::Close) {
        wifi_.workspaceClosed();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tovrin
