// The program's message boxes.
//
// A box opens and the call returns at once: no box runs an event loop of its own. What follows the
// answer runs in the callback, once, when the box has closed; the box then deletes itself. While a
// box is open the main loop goes on serving timers and sockets, and the windows it is modal to
// take no input.
//
// A box is window-modal on the topmost dialog or box already open, else on over (the caller's
// window), else on the main window (setMainWindow), whichever comes first and is shown; it then
// belongs to that window and goes with it. With none of them shown it is application-modal and
// belongs to nobody: its callback must not outlive what it uses (callers guard with QPointer).
// A box never ends the run by closing, as the last window's close would.
//
// It is centred on the screen, shows its text as plain text (never as markup), word-wrapped, with
// the kind's standard icon and a centred row of buttons; the first button has the focus. Each
// button also answers to its access letter alone.
//  - information: caption "情報", one "OK" button (the answer to Enter and Esc);
//  - confirm: caption "確認", "はい(&Y)" (default, Enter) and "いいえ(&N)" (Esc); only "いいえ" gives
//    false: closing the box by its own close button counts as not answered No;
//  - error: caption "エラー", one "OK" button;
//  - stop: the application's error box, caption given by the caller, stop icon, one "OK" button.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace msgbox {

using Closed = std::function<void()>;
using Answered = std::function<void(bool yes)>;

// Each returns the box, open (it deletes itself once closed).
QWidget *information(const QString &text, Closed closed = {}, QWidget *over = nullptr);
QWidget *confirm(const QString &text, Answered answered, QWidget *over = nullptr);
QWidget *error(const QString &text, Closed closed = {}, QWidget *over = nullptr);
QWidget *stop(const QString &caption, const QString &text, Closed closed = {}, QWidget *over = nullptr);

// The window boxes go over when their caller names none that is shown (the program's main
// window). Held weakly: a window that goes away is forgotten.
void setMainWindow(QWidget *window);

// Number of boxes open right now (shown and not yet answered).
int openCount();

} // namespace msgbox
