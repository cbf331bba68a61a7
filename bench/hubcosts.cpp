// Costs of the hub that grow with its log, measured in one process on a real hub window (offscreen):
//  - replay: the time from a client's connect to the last byte of its past-log block (OldLog on,
//    OldLogNum 30), on a log of 10^3 and of 10^6 added lines (the log pane keeps at most its
//    bound, 200,000 lines, of the latter);
//  - growth: the time per entry over the first and the last 10^4 of 10^6 entries, each entry
//    added as the read handler adds it and followed by a turn of the event loop, the pane's update
//    of them included. The entries in between are added 100 to a turn, to reach the full,
//    trimming log sooner.
// Prints one JSON document.
//
// Usage: QT_QPA_PLATFORM=offscreen hubcosts [--entries N] [--window N] [--accepts N]
#include "core/chat/texts.h"
#include "core/net/sockets.h"
#include "core/sessionend.h"
#include "desktop/application.h"
#include "desktop/dispatch.h"
#include "ui/mainwindow.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Hub {
    QTemporaryDir dir;
    std::unique_ptr<TfmMain> w;

    Hub()
    {
        w = std::make_unique<TfmMain>(dir.path() + QStringLiteral("/kelmora"));
        w->start();
        w->chatState().gProFile->OldLog = true;
        w->chatState().gProFile->OldLogNum = 30;
        // Opened as the Connect command opens the hub role.
        w->chatState().gServerMode = true;
        w->chatState().gPort = 0;
        dispatch::run([&] { w->ConnectChosenRole(false, QByteArray()); });
    }
    ~Hub()
    {
        w->hub().server().setActive(false);
        w->finish();
    }
};

QByteArray entry(int i)
{
    return "<bench> a typical chat line of some fifty bytes, no. " + QByteArray::number(i);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median microseconds from connect to the end of the past-log block, over n clients.
double replayUs(Hub &hub, int n)
{
    std::vector<double> times;
    for (int k = 0; k < n; ++k) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(hub.w->hub().server().localPort());
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QElapsedTimer clock;
        clock.start();
        if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
            std::perror("hubcosts: connect");
            std::exit(1);
        }
        // The block's size, from the hub's own log.
        QList<QByteArray> lines;
        const int c = hub.w->mmOut().Lines.Count();
        for (int i = std::max(0, c - 30); i < c; ++i)
            lines.append(hub.w->mmOut().Lines[i]);
        const qsizetype want = texts::pastLogBlock(lines).size();
        qsizetype got = 0;
        char buf[65536];
        while (got < want && clock.elapsed() < 10000) {
            QCoreApplication::processEvents();
            const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0)
                got += r;
        }
        times.push_back(double(clock.nsecsElapsed()) / 1e3);
        if (got != want)
            std::fprintf(stderr, "hubcosts: block of %lld bytes, %lld arrived\n", static_cast<long long>(want),
                         static_cast<long long>(got));
        ::close(fd);
        QElapsedTimer settle;
        settle.start();
        while (hub.w->hub().server().ActiveConnections() > 0 && settle.elapsed() < 10000)
            QCoreApplication::processEvents();
    }
    return median(times);
}

// Adds entries [from, to), each followed by a turn of the event loop, then shows what the pane has
// not shown yet (its updates are a quarter of a second apart, longer than the window may last):
// microseconds per entry, the pane's work for them included.
double addShownEach(Hub &hub, int from, int to)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = from; i < to; ++i) {
        hub.w->mmOut().addBatched(entry(i));
        QCoreApplication::processEvents();
    }
    hub.w->mmOut().showPending();
    QCoreApplication::processEvents();
    return double(clock.nsecsElapsed()) / 1e3 / double(to - from);
}

int argValue(int argc, char **argv, const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    }
    return fallback;
}

} // namespace

int main(int argc, char *argv[])
{
    const int entries = argValue(argc, argv, "--entries", 1000000);
    const int window = argValue(argc, argv, "--window", 10000);
    const int accepts = argValue(argc, argv, "--accepts", 200);
    sockets::raiseDescriptorLimit();
    Application app(argc, argv);
    dispatch::setReporter([](const QString &text) { std::fprintf(stderr, "hubcosts: %s\n", qPrintable(text)); });

    double replaySmall = 0;
    {
        Hub hub;
        for (int i = 0; i < 1000; ++i)
            hub.w->mmOut().Lines.Add(entry(i));
        QCoreApplication::processEvents();
        replaySmall = replayUs(hub, accepts);
    }

    Hub hub;
    QElapsedTimer all;
    all.start();
    const double first = addShownEach(hub, 0, window);
    for (int i = window; i < entries - window; ++i) {
        hub.w->mmOut().addBatched(entry(i));
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    // The last window, like the first, starts with nothing waiting to be shown.
    hub.w->mmOut().showPending();
    QCoreApplication::processEvents();
    const double last = addShownEach(hub, entries - window, entries);
    const double fillSeconds = double(all.elapsed()) / 1e3;
    QCoreApplication::processEvents();
    const int kept = hub.w->mmOut().Lines.Count();
    const double replayLarge = replayUs(hub, accepts);

    std::printf("{\"replay_us\": {\"log_1e3\": %.1f, \"log_%d\": %.1f, \"lines_kept\": %d, \"ratio\": %.3f}, "
                "\"growth_us_per_entry\": {\"first\": %.2f, \"last\": %.2f, \"window\": %d, \"entries\": %d, "
                "\"ratio\": %.3f, \"fill_s\": %.1f}}\n",
                replaySmall, entries, replayLarge, kept, replayLarge / replaySmall, first, last, window, entries,
                last / first, fillSeconds);
    return 0;
}
