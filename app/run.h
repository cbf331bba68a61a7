// The program's run of its main window, from start to exit status, written once for the program
// and for anything that hosts the real window the way the program does (the headless bench host).
//
// In order: the window ends its run on the signals and the session manager's end (watchRunEnd);
// an outside end leaves every event loop, nested ones (an open box) included; the window starts
// (FormCreate, shown); opened runs, then the event loop, each only while no end has been asked for
// yet (an end asked for during the start skips them); the window finishes (FormDestroy: the roles
// closed, the settings saved); what the last sends left queued still goes out, for at most
// finalFlushMs() (kFinalFlushMs unless set). The exit status is 1 when the settings could not be
// saved (also when nobody saw the message: an end by signal writes it to stderr) or opened
// returned false, else 0.
#pragma once

#include <functional>

class Application;
class SessionEnd;
class TfmMain;

namespace programrun {

inline constexpr int kFinalFlushMs = 2000;
// Another time for the flush at the end of this process's runs (tests).
void setFinalFlushMs(int msecs);
int finalFlushMs();

int run(Application &app, SessionEnd &sessionEnd, TfmMain &window, const std::function<bool()> &opened = {});

} // namespace programrun
