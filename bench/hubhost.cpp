// The real hub, headless, for the load generator. By default a main window put into the hub role the
// way the Connect command puts it there, its log pane and status line included, run as the program
// runs it; with --unit the hub unit alone, its log in memory, with no window and no GUI at all, so
// the two side by side show what the window costs. The window's settings file goes to a temporary
// folder, never into the source tree.
//
// Usage: QT_QPA_PLATFORM=offscreen hubhost [--unit] [--port P] [--oldlog N] [--events] [--reads]
//                                          [--folder DIR] [--no-log] [--log-sync MS]
//                                          [--log-limits DAY_MIB:TOTAL_MIB:RATE_KIB[:BURST_MIB]]
//          prints "listening PORT" once the hub listens; runs until SIGTERM or SIGINT, ends as the
//          program does (the shutdown notice to every client, the queues sent), then prints
//          "boxes SHOWN REPORTED": the error boxes opened (none, as they are reported instead) and
//          the errors reported in their place.
//          --oldlog N: a joining client is sent the past log of the newest N lines.
//          --events also prints, as they happen, "error ADDRESS:PORT EVENT CODE" for each connection
//          error event (EVENT as sockets::ErrorEvent numbers it) and "ended ADDRESS:PORT QUEUED"
//          for each connection that ends, ADDRESS:PORT being the client's and QUEUED the bytes its
//          queue held then (for the soak, bench/soak).
//          --reads prints "read N" for each text the hub reads, N its bytes, as it is logged (the
//          soak checks the log file against the recorder's stream cut at these reads).
//          The window only: --folder keeps its settings file and its conversation log folder
//          (kelmora-log) in DIR, which is left in place, instead of a temporary folder; --no-log
//          turns the log off, as the Options box does; --log-sync sets the log's sync interval;
//          --log-limits the log's caps (a day's file, all day files), its rate in KiB a second, 0
//          for none, and its burst (a long soak writes more than a day's cap, and faster than the
//          rate).
//        QT_QPA_PLATFORM=offscreen hubhost --client PORT [--folder DIR] [--no-log] [--log-limits ...]
//          the window as a client of the hub at 127.0.0.1:PORT instead, opened as the Connect
//          command opens it (for a hub that floods its clients, bench/logflood --client); prints
//          "connecting PORT".
//        QT_QPA_PLATFORM=offscreen hubhost --start
//          starts as the program does (the same preparation and run), prints "shown" once the main
//          window's first paint is done, and ends the run as a quit does.
//
// An error the hub would show in a box is written to stderr instead ("hubhost: TEXT"), so a
// failure never leaves the run waiting for an answer.
//
// Built twice: hubhost links the core alone and hosts the unit; for the window's modes it runs
// hubhost-window, built from this file with KELMORA_HUBHOST_WINDOW, in its place (same arguments).
#include "core/apperror.h"
#include "core/chat/chathub.h"
#include "core/chat/chatlog.h"
#include "core/chat/conversation.h"
#include "core/chat/localaddresses.h"
#include "core/net/sockets.h"
#include "core/sessionend.h"
#if KELMORA_HUBHOST_WINDOW
#include "desktop/application.h"
#include "desktop/dispatch.h"
#include "ui/mainwindow.h"
#include "ui/run.h"
#endif

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

struct Options {
    int port = 0;
    int oldLog = -1;
    bool events = false;
    bool startOnly = false;
    bool unit = false;
    bool reads = false;
    bool saveLog = true;
    int logSyncMs = 0;
    QString folder;
    std::optional<ChatLog::Limits> logLimits;
    int clientOf = 0; // the port of the hub to be a client of; 0: be the hub
};

// Parses the options of the application's arguments (Qt's own, such as -platform, already taken
// out by the application); false, with the reason on stderr, when they make no sense.
bool parseOptions(const QCoreApplication &app, Options &o)
{
    QCommandLineParser parser;
    const QCommandLineOption unit(QStringLiteral("unit"), QStringLiteral("Host the hub unit alone, with no window."));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("The port to listen on (0: any)."),
                                  QStringLiteral("P"), QStringLiteral("0"));
    const QCommandLineOption oldLog(QStringLiteral("oldlog"), QStringLiteral("Replay the newest N log lines."),
                                    QStringLiteral("N"));
    const QCommandLineOption events(QStringLiteral("events"), QStringLiteral("Print connection errors and ends."));
    const QCommandLineOption start(QStringLiteral("start"), QStringLiteral("Show the window and end."));
    const QCommandLineOption reads(QStringLiteral("reads"), QStringLiteral("Print the size of each text read."));
    const QCommandLineOption folder(QStringLiteral("folder"), QStringLiteral("Keep settings and log in DIR."),
                                    QStringLiteral("DIR"));
    const QCommandLineOption noLog(QStringLiteral("no-log"), QStringLiteral("Keep no conversation log."));
    const QCommandLineOption logSync(QStringLiteral("log-sync"), QStringLiteral("The log's sync interval."),
                                     QStringLiteral("MS"));
    const QCommandLineOption logLimits(QStringLiteral("log-limits"),
                                       QStringLiteral("The log's caps in MiB, rate in KiB/s (0: none), burst in MiB."),
                                       QStringLiteral("DAY:TOTAL:RATE[:BURST]"));
    const QCommandLineOption client(QStringLiteral("client"),
                                    QStringLiteral("Be a client of the hub at 127.0.0.1:PORT instead."),
                                    QStringLiteral("PORT"));
    parser.addOptions({unit, port, oldLog, events, start, reads, folder, noLog, logSync, logLimits, client});
    const auto fail = [&](const QString &why) {
        std::fprintf(stderr,
                     "hubhost: %s\nusage: hubhost [--unit] [--port P] [--oldlog N] [--events] [--reads] "
                     "[--folder DIR] [--no-log] [--log-sync MS] [--log-limits DAY:TOTAL:RATE[:BURST]] | --start\n",
                     qPrintable(why));
        return false;
    };
    if (!parser.parse(app.arguments()))
        return fail(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument ") + parser.positionalArguments().first());
    bool ok = true;
    o.port = parser.value(port).toInt(&ok);
    if (!ok)
        return fail(QStringLiteral("--port takes a number"));
    if (parser.isSet(oldLog)) {
        o.oldLog = parser.value(oldLog).toInt(&ok);
        if (!ok || o.oldLog < 0)
            return fail(QStringLiteral("--oldlog takes a number of lines"));
    }
    if (parser.isSet(logSync)) {
        o.logSyncMs = parser.value(logSync).toInt(&ok);
        if (!ok || o.logSyncMs <= 0)
            return fail(QStringLiteral("--log-sync takes milliseconds"));
    }
    if (parser.isSet(logLimits)) {
        const QStringList parts = parser.value(logLimits).split(u':');
        qint64 v[4] = {};
        for (qsizetype i = 0; i < parts.size() && i < 4; ++i)
            v[i] = ok ? parts[i].toLongLong(&ok) : 0;
        if (parts.size() < 3 || parts.size() > 4 || !ok || v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0)
            return fail(QStringLiteral("--log-limits takes DAY_MIB:TOTAL_MIB:RATE_KIB[:BURST_MIB]"));
        ChatLog::Limits l;
        l.dayBytes = v[0] * 1024 * 1024;
        l.totalBytes = v[1] * 1024 * 1024;
        l.rateBytesPerSecond = v[2] * 1024;
        if (parts.size() == 4)
            l.burstBytes = v[3] * 1024 * 1024;
        o.logLimits = l;
    }
    if (parser.isSet(client)) {
        o.clientOf = parser.value(client).toInt(&ok);
        if (!ok || o.clientOf <= 0 || o.clientOf > 65535)
            return fail(QStringLiteral("--client takes a port"));
    }
    o.reads = parser.isSet(reads);
    o.saveLog = !parser.isSet(noLog);
    o.folder = parser.value(folder);
    o.events = parser.isSet(events);
    o.startOnly = parser.isSet(start);
    o.unit = parser.isSet(unit);
    if (o.startOnly && o.unit)
        return fail(QStringLiteral("--start shows the window: not with --unit"));
    if (o.clientOf > 0 && (o.unit || o.startOnly))
        return fail(QStringLiteral("--client is the window as a client: not with --unit or --start"));
    return true;
}

void printListening(quint16 port)
{
    std::printf("listening %d\n", int(port));
    std::fflush(stdout);
}

// Prints each connection error and end, beside the hub's own handling of them.
void printEvents(ChatHub &hub)
{
    QObject::connect(&hub, &ChatHub::connectionError, &hub,
                     [](sockets::Connection *s, const sockets::SocketFailure &f) {
                         std::printf("error %s:%u %d %d\n", s->RemoteAddress().constData(), unsigned(s->RemotePort()),
                                     int(f.kind), f.errorNumber);
                         std::fflush(stdout);
                     });
    QObject::connect(&hub, &ChatHub::connectionEnded, &hub, [](sockets::Connection *s) {
        std::printf("ended %s:%u %lld\n", s->RemoteAddress().constData(), unsigned(s->RemotePort()),
                    (long long)s->queuedBytes());
        std::fflush(stdout);
    });
}

// Prints the size of each text the hub reads, as the hub logs it.
void printReads(ChatHub &hub)
{
    QObject::connect(&hub, &ChatHub::textLogged, &hub, [](sockets::Connection *, const QByteArray &text) {
        std::printf("read %lld\n", (long long)text.size());
        std::fflush(stdout);
    });
}

void printBoxes(int shown, int reported)
{
    std::printf("boxes %d %d\n", shown, reported);
    std::fflush(stdout);
}

#if KELMORA_HUBHOST_WINDOW
// The real window in the hub role, run as the program runs it.
int hostWindow(const Options &o, Application &app)
{
    int reported = 0;
    dispatch::setReporter([&reported](const QString &text) {
        ++reported;
        std::fprintf(stderr, "hubhost: %s\n", qPrintable(text));
    });
    QTemporaryDir dir;
    const QString home = o.folder.isEmpty() ? dir.path() : o.folder;
    if (!o.saveLog) {
        // As a user's settings with the Options box cleared.
        QFile ini(home + QStringLiteral("/kelmora.ini"));
        if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate) || ini.write("[kelmora]\r\nSaveLog=0\r\n") < 0)
            return 1;
    }
    TfmMain w(home + QStringLiteral("/kelmora"));
    if (o.logSyncMs > 0)
        w.chatLog().setSyncInterval(o.logSyncMs);
    SessionEnd sessionEnd;
    if (o.startOnly) {
        // The program's own start, to the window's first paint; then the run ends as a quit does.
        QObject::connect(&w, &TfmMain::painted, &w, [] {
            std::printf("shown\n");
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
        return programrun::run(app, sessionEnd, w);
    }
    if (o.events)
        printEvents(w.hub());
    if (o.reads)
        printReads(w.hub());
    const int status = programrun::run(app, sessionEnd, w, [&] {
        // After the start, which takes the limits from the settings.
        if (o.logLimits)
            w.chatLog().setLimits(*o.logLimits);
        if (o.oldLog >= 0 && w.chatState().gProFile) {
            w.chatState().gProFile->OldLog = true;
            w.chatState().gProFile->OldLogNum = o.oldLog;
        }
        if (o.clientOf > 0) {
            // The client role, opened as the Connect command opens it.
            w.chatState().gServerMode = false;
            w.chatState().gServerIp = "127.0.0.1";
            w.chatState().gPort = o.clientOf;
            dispatch::run([&] { w.ConnectChosenRole(false, QByteArray()); });
            std::printf("connecting %d\n", o.clientOf);
            std::fflush(stdout);
            return true;
        }
        // The hub role, opened as the Connect command opens it once its dialog is confirmed.
        w.chatState().gServerMode = true;
        w.chatState().gPort = o.port;
        const bool opened = dispatch::run([&] { w.ConnectChosenRole(false, QByteArray()); });
        if (!opened || !w.hub().server().Active())
            return false;
        printListening(w.hub().server().localPort());
        return true;
    });
    printBoxes(dispatch::boxesShown(), reported);
    return status;
}

#endif

// The hub unit alone: no window, no GUI, the log in memory with the window's bound.
int hostUnit(const Options &o, QCoreApplication &app)
{
    int reported = 0;
    Conversation log; // the window's bound
    ChatHub hub(log);
    if (o.oldLog >= 0)
        hub.setPastLog([n = o.oldLog]() -> std::optional<int> { return n; });
    QObject::connect(&hub, &ChatHub::failed, &hub, [&reported](const QString &message) {
        ++reported;
        std::fprintf(stderr, "hubhost: %s\n", qPrintable(errorBoxText(message)));
    });
    if (o.events)
        printEvents(hub);
    if (o.reads)
        printReads(hub);
    SessionEnd sessionEnd;
    QObject::connect(
        &sessionEnd, &SessionEnd::endRequested, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    const QByteArray address = GetLocalIpText();
    if (const std::optional<sockets::SocketFailure> failure = hub.listen(o.port)) {
        std::fprintf(stderr, "hubhost: %s\n", qPrintable(errorBoxText(failure->text)));
        return 1;
    }
    printListening(hub.server().localPort());
    app.exec();
    // As the program ends the hub role: the shutdown notice, the connections closed, then what is
    // still queued.
    hub.sendShutdownNotice(address);
    hub.stop();
    sockets::finishPendingCloses(sockets::kFinalFlushMs);
    printBoxes(0, reported);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // As the program does at start: no end by SIGPIPE, enough descriptors for thousands of
    // connections.
    SessionEnd::ignoreBrokenPipe();
    sockets::raiseDescriptorLimit();
    // The kind of application object depends on the mode, and the options are parsed from the
    // application's arguments: the mode is looked for before either exists.
    bool unit = false;
    for (int i = 1; i < argc; ++i)
        unit = unit || std::strcmp(argv[i], "--unit") == 0;
#if !KELMORA_HUBHOST_WINDOW
    if (!unit) {
        // The window's modes: the sibling built with the window, in this process's place.
        const std::string window =
            QFileInfo(QString::fromLocal8Bit(argv[0])).dir().filePath(QStringLiteral("hubhost-window")).toStdString();
        argv[0] = const_cast<char *>(window.c_str());
        ::execv(window.c_str(), argv);
        std::fprintf(stderr, "hubhost: cannot run %s: %s\n", window.c_str(), std::strerror(errno));
        return 2;
    }
#endif
    Options o;
    if (unit) {
        QCoreApplication app(argc, argv);
        if (!parseOptions(app, o))
            return 2;
        return hostUnit(o, app);
    }
#if KELMORA_HUBHOST_WINDOW
    Application app(argc, argv);
    if (!parseOptions(app, o))
        return 2;
    programrun::prepare(app);
    return hostWindow(o, app);
#endif
}
