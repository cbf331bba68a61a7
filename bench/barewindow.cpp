// The reference for the program's start time: a bare Qt Widgets main window with one plain-text
// pane, shown and painted, and nothing else. Prints "shown" once painted and ends.
//
// Usage: QT_QPA_PLATFORM=offscreen barewindow
#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow w;
    w.setCentralWidget(new QPlainTextEdit);
    w.resize(500, 350);
    w.show();
    QCoreApplication::processEvents();
    std::printf("shown\n");
    std::fflush(stdout);
    return 0;
}
