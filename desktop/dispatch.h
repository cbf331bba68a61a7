// The one place where the program's event handlers run.
//
// Every handler (menu command, key, timer tick, socket event, window creation and destruction) is
// run through dispatch::run. An AppError, or any other std::exception, that the handler throws
// stops that handler there and is shown in the application's error box; the run then goes on.
// No exception ever leaves run, so none crosses the Qt event loop.
//
// The application's error box shows the error's message with "." appended when the message's last
// character sorts after "." (so a message ending in a Japanese character or a digit gets one, one
// ending in ")" does not), the application's title as caption, a stop icon and one OK button.
//
// Every box shown through here is counted (boxesShown) and can be routed elsewhere by a reporter,
// for a run that must not wait on a box, such as one ending because its session ends.
//
// Failure boxes never stack. The application's error box, and any box a handler opens inside a
// FailureBoxScope (the client's "connection failed" box), counts as an open failure box while it
// is open. A failure reported while one is open (run with a busy fallback, showFailure) goes to
// that fallback instead of opening a box on top: each box runs a nested event loop, and a hub
// whose clients fail one after another would otherwise nest loops without limit.
#pragma once

#include "core/apperror.h"

#include <QString>
#include <functional>
#include <stdexcept>

namespace dispatch {

// Runs handler; an error it throws is shown in the application's error box. Returns false when the
// handler ended with an error.
bool run(const std::function<void()> &handler);

// Shows a failure's text: given to busy (as errorBoxText gives it) while a failure box is open,
// else shown in the application's error box.
using BusyFallback = std::function<void(const QString &text)>;
void showFailure(const QString &message, const BusyFallback &busy);

// As run, but an error the handler throws is shown through showFailure(busy).
bool run(const std::function<void()> &handler, const BusyFallback &busy);

// Marks a box as a failure box for as long as the scope lives.
class FailureBoxScope {
public:
    FailureBoxScope();
    ~FailureBoxScope();
    FailureBoxScope(const FailureBoxScope &) = delete;
    FailureBoxScope &operator=(const FailureBoxScope &) = delete;
};
int failureBoxesOpen();

// The message as the error box shows it: with "." appended by the rule above.
using ::errorBoxText;

// Shows the application's error box for message (the text as errorBoxText gives it).
void showError(const QString &message);

// The application's title: the executable's file name up to its first ".", every letter after the
// first in lower case. Computed from QCoreApplication::applicationFilePath().
QString applicationTitle();
QString applicationTitleFor(const QString &executablePath);

// While set, errors are passed to the reporter instead of opening a box (nullptr restores the box).
void setReporter(std::function<void(const QString &text)> reporter);

// Number of application error boxes opened in this process so far.
int boxesShown();

} // namespace dispatch
