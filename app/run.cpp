// The program's run of its main window; see run.h.
#include "app/run.h"

#include "app/main.h"
#include "app/texts.h"
#include "platform/sessionend.h"
#include "platform/sockets.h"

#include <QThreadPool>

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

void prepare(Application &app)
{
    // The edit fields' context menus and Qt's other texts in Japanese, like the rest of the window.
    texts::installQtTranslation(app);
    // Ties the windows to the installed desktop entry (its icon and name in docks and task lists).
    QGuiApplication::setDesktopFileName(QStringLiteral(KELMORA_APP_ID));
}

int run(Application &app, SessionEnd &sessionEnd, TfmMain &window, const std::function<bool()> &opened)
{
    QThreadPool *pool = QThreadPool::globalInstance();
    const int poolThreads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    QObject::connect(&window, &TfmMain::painted, pool, [pool, poolThreads] { pool->setMaxThreadCount(poolThreads); });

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
