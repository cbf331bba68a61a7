// The program's message boxes.
//
// Each box is application-modal and runs a nested event loop until it is answered: timers and
// socket events go on being handled meanwhile. It is centred on the screen, shows its text as plain
// text (never as markup), word-wrapped, with the kind's standard icon and a centred row of buttons;
// the first button has the focus. Each button also answers to its access letter alone.
//  - information: caption "情報", one "OK" button (the answer to Enter and Esc);
//  - confirm: caption "確認", "はい(&Y)" (default, Enter) and "いいえ(&N)" (Esc); only "いいえ" gives
//    false: closing the box by its own close button counts as not answered No;
//  - error: caption "エラー", one "OK" button;
//  - stop: the application's error box, caption given by the caller, stop icon, one "OK" button.
//
// Boxes are kept above the window that was active when they opened, but are not owned by it, so a
// window that goes away while a box is open takes nothing with it.
#pragma once

#include <QString>

namespace msgbox {

void information(const QString &text);
bool confirm(const QString &text);
void error(const QString &text);
void stop(const QString &caption, const QString &text);

// Number of boxes open right now (nested loops included).
int openCount();

} // namespace msgbox
