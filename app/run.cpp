// The program's run of its main window; see run.h.
#include "app/run.h"

#include "app/main.h"
#include "platform/sessionend.h"
#include "platform/sockets.h"

namespace programrun {

namespace {
int g_finalFlushMs = kFinalFlushMs;
} // namespace

void setFinalFlushMs(int msecs)
{
    g_finalFlushMs = qMax(0, msecs);
}

int finalFlushMs()
{
    return g_finalFlushMs;
}

int run(Application &app, SessionEnd &sessionEnd, TfmMain &window, const std::function<bool()> &opened)
{
    window.watchRunEnd(app, sessionEnd);
    QObject::connect(
        &window, &TfmMain::runEnding, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    window.start();
    bool openedOk = true;
    if (!window.endRequested() && opened)
        openedOk = opened();
    if (openedOk && !window.endRequested())
        app.exec();
    window.finish();
    sockets::finishPendingCloses(g_finalFlushMs);
    return window.endFailed() || !openedOk ? 1 : 0;
}

} // namespace programrun
