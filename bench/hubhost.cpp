// The real hub, headless, for the load generator: a main window put into the hub role the way the
// Connect command puts it there, its log pane and status line included, listening on a given port.
// Its settings file goes to a temporary folder, never into the source tree.
//
// Usage: QT_QPA_PLATFORM=offscreen hubhost [--port P] [--oldlog N] [--events] [--reads] [--folder DIR]
//                                          [--no-log] [--log-sync MS]
//          prints "listening PORT" once the hub listens; runs until SIGTERM or SIGINT, ends as the
//          program does (the shutdown notice to every client, the queues sent), then prints
//          "boxes SHOWN REPORTED": the error boxes opened (none, as they are reported instead) and
//          the errors reported in their place.
//          --events also prints, as they happen, "error ADDRESS:PORT EVENT CODE" for each connection
//          error event (EVENT as sockets::ErrorEvent numbers it) and "ended ADDRESS:PORT QUEUED"
//          for each connection that ends, ADDRESS:PORT being the client's and QUEUED the bytes its
//          queue held then (for the soak, bench/soak).
//          --reads prints "read N" before each text the hub reads is handled, N its bytes (the
//          soak checks the log file against the recorder's stream cut at these reads).
//          --folder keeps the settings file and the conversation's log folder (kelmora-log) in DIR,
//          which is left in place, instead of a temporary folder; --no-log turns the log off (as the
//          Options box does); --log-sync sets the log's sync interval (the crash test).
//        QT_QPA_PLATFORM=offscreen hubhost --start
//          builds and shows the main window, prints "shown" once it has been painted, and ends.
//
// An error the hub would show in a box is written to stderr instead, so a failure never leaves the
// run waiting for an answer.
#include "app/chatlog.h"
#include "app/main.h"
#include "platform/dispatch.h"
#include "platform/sessionend.h"
#include "platform/sockets.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    int port = 0;
    int oldLog = -1;
    bool startOnly = false;
    bool events = false;
    bool saveLog = true;
    bool reads = false;
    int logSyncMs = 0;
    QString folder;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--oldlog") == 0 && i + 1 < argc)
            oldLog = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--events") == 0)
            events = true;
        else if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc)
            folder = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--reads") == 0)
            reads = true;
        else if (std::strcmp(argv[i], "--no-log") == 0)
            saveLog = false;
        else if (std::strcmp(argv[i], "--log-sync") == 0 && i + 1 < argc)
            logSyncMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--start") == 0)
            startOnly = true;
        else if (std::strncmp(argv[i], "-platform", 9) != 0) {
            std::fprintf(stderr, "usage: hubhost [--port P] [--oldlog N] [--events] [--reads] [--folder DIR] [--no-log] "
                                 "[--log-sync MS] | --start\n");
            return 2;
        }
    }

    // As the program does at start: enough descriptors for thousands of connections.
    sockets::raiseDescriptorLimit();
    Application app(argc, argv);
    int reported = 0;
    dispatch::setReporter([&reported](const QString &text) {
        ++reported;
        std::fprintf(stderr, "hubhost: %s\n", qPrintable(text));
    });
    QTemporaryDir dir;
    const QString home = folder.isEmpty() ? dir.path() : folder;
    if (!saveLog) {
        // As a user's settings with the Options box cleared.
        QFile ini(home + QStringLiteral("/kelmora.ini"));
        if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate) || ini.write("[kelmora]\r\nSaveLog=0\r\n") < 0)
            return 1;
    }
    TfmMain w(home + QStringLiteral("/kelmora"));
    if (logSyncMs > 0)
        w.chatLog().setSyncInterval(logSyncMs);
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
    if (events) {
        // Around the window's own handlers, which still run as they do in the program.
        auto onError = w.ServerSocket.OnClientError;
        w.ServerSocket.OnClientError = [onError](sockets::CustomWinSocket &s, sockets::ErrorEvent e, int &code) {
            std::printf("error %s:%u %d %d\n", s.RemoteAddress().constData(), unsigned(s.RemotePort()), int(e), code);
            std::fflush(stdout);
            if (onError)
                onError(s, e, code);
        };
        auto onDisconnect = w.ServerSocket.OnClientDisconnect;
        w.ServerSocket.OnClientDisconnect = [onDisconnect](sockets::CustomWinSocket &s) {
            std::printf("ended %s:%u %lld\n", s.RemoteAddress().constData(), unsigned(s.RemotePort()),
                        (long long)s.queuedBytes());
            std::fflush(stdout);
            if (onDisconnect)
                onDisconnect(s);
        };
    }
    if (reads) {
        auto onRead = w.ServerSocket.OnClientRead;
        w.ServerSocket.OnClientRead = [onRead](sockets::CustomWinSocket &s) {
            std::printf("read %lld\n", (long long)s.receivedSize());
            std::fflush(stdout);
            if (onRead)
                onRead(s);
        };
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
    // As the program ends: the shutdown notice to every client, then what is still queued.
    w.finish();
    sockets::finishPendingCloses(2000);
    std::printf("boxes %d %d\n", dispatch::boxesShown(), reported);
    std::fflush(stdout);
    return 0;
}
