// The program's run of its main window, from start to exit status, written once for the program
// and for anything that hosts the real window the way the program does (the headless bench host).
//
// In order: the window ends its run on the signals and the session manager's end (watchRunEnd);
// an outside end leaves the event loop, whatever box or dialog is open; the window starts
// (FormCreate, shown); opened runs, then the event loop, each only while no end has been asked for
// yet (an end asked for during the start skips them); the window finishes (its open boxes and
// dialogs closed, FormDestroy: the roles closed, the settings saved), and when it shows the box of
// a failed save, the event loop runs again until that box has closed; what the last sends left
// queued still goes out, for at most
// finalFlushMs() (kFinalFlushMs unless set). The exit status is 1 when the settings could not be
// saved (also when nobody saw the message: an end by signal writes it to stderr) or opened
// returned false, else 0.
//
// Until the window's first paint, Qt's global thread pool keeps one thread: that paint fills a few
// areas tall enough for Qt to split them over the pool, which would otherwise start a thread for
// each part while the window waits. The pool's own size comes back once the window is painted.
#pragma once

#include "core/net/pendingcloses.h"

#include <functional>

class Application;
class QCoreApplication;
class SessionEnd;
class TfmMain;

namespace programrun {

inline constexpr int kFinalFlushMs = sockets::kFinalFlushMs;
// Another time for the flush at the end of this process's runs (tests).
void setFinalFlushMs(int msecs);
int finalFlushMs();

// What the program does with its application object before it makes the window: Qt's own texts in
// Japanese, and the desktop entry the windows belong to.
void prepare(Application &app);

// Qt's own texts (the edit fields' context menus, standard buttons and dialogs) in Japanese, in
// every locale, as the rest of the interface is: loads qtbase_ja.qm from Qt's translations folder
// and installs it in the application. The program's own texts are not translated and stay as
// written. False, and nothing installed, when the translation cannot be loaded (Qt's texts then
// stay English).
bool installQtTranslation(QCoreApplication &application);

int run(Application &app, SessionEnd &sessionEnd, TfmMain &window, const std::function<bool()> &opened = {});

} // namespace programrun
