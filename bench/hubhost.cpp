// The real hub, headless, for the load generator: a main window put into the hub role the way the
// Connect command puts it there, its log pane and status line included, listening on a given port.
// Its settings file goes to a temporary folder, never into the source tree.
//
// Usage: QT_QPA_PLATFORM=offscreen hubhost [--port P] [--oldlog N]
//          prints "listening PORT" once the hub listens; runs until SIGTERM or SIGINT.
//        QT_QPA_PLATFORM=offscreen hubhost --start
//          builds and shows the main window, prints "shown" once it has been painted, and ends.
//
// An error the hub would show in a box is written to stderr instead, so a failure never leaves the
// run waiting for an answer.
#include "app/main.h"
#include "platform/dispatch.h"
#include "platform/sessionend.h"
#include "platform/sockets.h"

#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    int port = 0;
    int oldLog = -1;
    bool startOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--oldlog") == 0 && i + 1 < argc)
            oldLog = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--start") == 0)
            startOnly = true;
        else if (std::strncmp(argv[i], "-platform", 9) != 0) {
            std::fprintf(stderr, "usage: hubhost [--port P] [--oldlog N] | --start\n");
            return 2;
        }
    }

    // As the program does at start: enough descriptors for thousands of connections.
    sockets::raiseDescriptorLimit();
    Application app(argc, argv);
    dispatch::setReporter([](const QString &text) { std::fprintf(stderr, "hubhost: %s\n", qPrintable(text)); });
    QTemporaryDir dir;
    TfmMain w(dir.path() + QStringLiteral("/kelmora"));
    w.start();
    if (startOnly) {
        QCoreApplication::processEvents();
        std::printf("shown\n");
        std::fflush(stdout);
        w.finish();
        return 0;
    }

    SessionEnd sessionEnd;
    w.watchRunEnd(app, sessionEnd);
    QObject::connect(&w, &TfmMain::runEnding, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    if (oldLog >= 0 && w.state.gProFile) {
        w.state.gProFile->OldLog = true;
        w.state.gProFile->OldLogNum = oldLog;
    }
    // The hub role, opened as the Connect command opens it once its dialog is confirmed.
    w.state.gServerMode = true;
    w.state.gPort = port;
    const bool opened = dispatch::run([&] { w.ConnectChosenRole(false, QByteArray()); });
    if (!opened || !w.ServerSocket.Active())
        return 1;
    std::printf("listening %d\n", int(w.ServerSocket.localPort()));
    std::fflush(stdout);
    app.exec();
    w.ServerSocket.setActive(false);
    w.finish();
    return 0;
}
