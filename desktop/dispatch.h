// The one place where the program's event handlers run.
//
// Every handler (menu command, key, timer tick, socket event, window creation and destruction, a
// dialog's or a box's end) is run through dispatch::run. An AppError, or any other std::exception,
// that the handler throws stops that handler there and is shown in the application's error box;
// the run then goes on. No exception ever leaves run, so none crosses the Qt event loop.
//
// The application's error box shows the error's message with "." appended when the message's last
// character sorts after "." (so a message ending in a Japanese character or a digit gets one, one
// ending in ")" does not), the application's title as caption, a stop icon and one OK button. Like
// every box (desktop/msgbox.h) it opens without waiting for its answer.
//
// Every box shown through here is counted (boxesShown) and can be routed elsewhere by a reporter,
// for a run that must not wait on a box, such as one ending because its session ends.
//
// Failure boxes: the application's error box and the client's "connection failed" box
// (showFailureInformation). Callers that report failures often (the sockets) ask failureBoxOpen()
// first and put the text on their status line while one is open, so failure boxes do not pile up.
#pragma once

#include "core/apperror.h"

#include <QString>
#include <functional>
#include <stdexcept>

class QWidget;

namespace dispatch {

// Runs handler; an error it throws is shown in the application's error box. Returns false when the
// handler ended with an error.
bool run(const std::function<void()> &handler);

// As run, but an error the handler throws is given to failed, with its message as thrown.
bool run(const std::function<void()> &handler, const std::function<void(const QString &message)> &failed);

// The message as the error box shows it: with "." appended by the rule above.
using ::errorBoxText;

// Shows the application's error box for message (the text as errorBoxText gives it) over the
// window the user is at; closed runs once it has closed. Returns the box, or null when a reporter
// took the text (closed then never runs).
QWidget *showError(const QString &message, std::function<void()> closed = {}, QWidget *over = nullptr);

// Shows text in an information box that is a failure box while it is open.
QWidget *showFailureInformation(const QString &text, std::function<void()> closed = {}, QWidget *over = nullptr);

// Whether a failure box is open right now.
bool failureBoxOpen();

// The application's title: the executable's file name up to its first ".", every letter after the
// first in lower case. Computed from QCoreApplication::applicationFilePath().
QString applicationTitle();
QString applicationTitleFor(const QString &executablePath);

// While set, errors are passed to the reporter instead of opening a box (nullptr restores the box).
void setReporter(std::function<void(const QString &text)> reporter);

// Number of application error boxes opened in this process so far.
int boxesShown();

} // namespace dispatch
