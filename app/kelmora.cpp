// Program entry: the application object, the main window, and its run (app/run.h).
#include "core/net/sockets.h"
#include "core/sessionend.h"
#include "desktop/application.h"
#include "ui/mainwindow.h"
#include "ui/run.h"

int main(int argc, char *argv[])
{
    SessionEnd::ignoreBrokenPipe();
    sockets::raiseDescriptorLimit();
    Application app(argc, argv);
    programrun::prepare(app);
    SessionEnd sessionEnd;

    TfmMain fmMain;
    return programrun::run(app, sessionEnd, fmMain);
}
