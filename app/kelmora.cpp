// Program entry: the application object, the main window, and its run (app/run.h).
#include "app/main.h"
#include "app/run.h"
#include "platform/sessionend.h"
#include "platform/sockets.h"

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
