// Signals and session end turned into one Qt signal on the GUI thread; see sessionend.h.
#include "core/sessionend.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Global because a signal handler gets no object: [0] is the end read, [1] the end written, and -1
// means not open.
int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

extern "C" void onSignal(int sig)
{
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    // Nothing to do if the pipe is full: an end is already pending.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

} // namespace

void SessionEnd::ignoreBrokenPipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}

SessionEnd::SessionEnd(QObject *parent) : QObject(parent)
{
    ignoreBrokenPipe();
    // Non-blocking at both ends: the handler must not wait on a full pipe, and readPipe's loop
    // must stop at an empty one. The handlers are installed only once the pipe exists.
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
        m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &SessionEnd::readPipe);
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : kSignals)
            ::sigaction(sig, &sa, nullptr);
    }
}

SessionEnd::~SessionEnd()
{
    // The handlers go first, so that no signal writes to a closed descriptor; the notifier goes
    // before the descriptor it watches.
    for (int sig : kSignals)
        ::signal(sig, SIG_DFL);
    delete m_notifier;
    for (int &fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void SessionEnd::readPipe()
{
    unsigned char b = 0;
    int last = 0;
    // Empties the pipe and keeps the last number, so signals that arrive together give one
    // endRequested: SIGTERM then SIGINT reports "SIGINT".
    while (::read(g_pipe[0], &b, 1) == 1)
        last = b;
    switch (last) {
    case SIGTERM: emit endRequested(QStringLiteral("SIGTERM")); break;
    case SIGHUP: emit endRequested(QStringLiteral("SIGHUP")); break;
    case SIGINT: emit endRequested(QStringLiteral("SIGINT")); break;
    default: break;
    }
}
