// Program entry: the application object, the main window, the event loop, the end of the run.
#include "app/main.h"
#include "app/texts.h"
#include "platform/sessionend.h"
#include "platform/sockets.h"

int main(int argc, char *argv[])
{
    SessionEnd::ignoreBrokenPipe();
    sockets::raiseDescriptorLimit();
    Application app(argc, argv);
    // The edit fields' context menus and Qt's other texts in Japanese, like the rest of the window.
    texts::installQtTranslation(app);
    // Ties the windows to the installed desktop entry (its icon and name in docks and task lists).
    QGuiApplication::setDesktopFileName(QStringLiteral(KELMORA_APP_ID));
    SessionEnd sessionEnd;

    TfmMain fmMain;
    fmMain.watchRunEnd(app, sessionEnd);
    // An outside end leaves every event loop, nested ones (an open box) included.
    QObject::connect(&fmMain, &TfmMain::runEnding, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    fmMain.start();
    if (!fmMain.endRequested())
        app.exec();
    fmMain.finish();
    // What the last sends left queued still goes out, briefly, before the process ends.
    sockets::finishPendingCloses(2000);
    // A run whose settings could not be saved ends with a failure status, also when nobody saw the
    // message (an end by signal writes it to stderr).
    return fmMain.endFailed() ? 1 : 0;
}
