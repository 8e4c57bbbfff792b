#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tovrin");
    QApplication::setQuitOnLastWindowClosed(false);
    return 0;
}
