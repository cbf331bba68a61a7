// Program entry: the application object, the main window, and its run (app/run.h).
#include "app/main.h"
#include "app/run.h"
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
    return programrun::run(app, sessionEnd, fmMain);
}
