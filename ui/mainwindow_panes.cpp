// Main window, the panes' keys: Enter in the compose pane sends what was typed as a chat line;
// Ctrl+A in the log pane selects the whole log and Esc puts its caret back at the start.
//
// The compose pane is a one-line memo that takes no tabs: Tab and Shift+Tab move the focus on, as
// in any form, and no key types a TAB into it (a TAB would go out in the line).
//
// Both handlers see a key before the pane does and leave the key to the pane afterwards. A key
// that confirms an input method's composition is the input method's: it never sends a line.
#include "core/chat/texts.h"
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "desktop/presence.h"
#include "ui/mainwindow.h"
#include "ui_main.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTextCursor>

namespace {

constexpr quint16 kVkReturn = 13;
constexpr quint16 kVkEscape = 27;
constexpr quint16 kVkA = 65;

// The key's virtual key code, as far as the panes look at keys: Enter (the main and the keypad
// key), Esc, letters and digits. Every other key gives 0.
quint16 virtualKey(const QKeyEvent &e)
{
    const int k = e.key();
    if (k == Qt::Key_Return || k == Qt::Key_Enter)
        return kVkReturn;
    if (k == Qt::Key_Escape)
        return kVkEscape;
    if ((k >= Qt::Key_A && k <= Qt::Key_Z) || (k >= Qt::Key_0 && k <= Qt::Key_9))
        return quint16(k);
    return 0;
}

const QByteArray kCrLf("\r\n", 2);

} // namespace

void TfmMain::openCompose()
{
    ui->mmIn->setReadOnly(false);
    ui->mmIn->setPlaceholderText(QString());
}

void TfmMain::mmInKeyDown(QObject *, quint16 &Key, Qt::KeyboardModifiers)
{
    if (Key != kVkReturn)
        return;
    QByteArray typed = mmIn().text();
    if (typed.startsWith(kCrLf))
        typed.remove(0, 2);
    if (typed.endsWith(kCrLf))
        typed.chop(2);
    const QByteArray line = texts::chatLine(m_state.gUserName, typed);
    const bool hubOpen = m_state.gServerMode && m_hub.server().Active();
    const bool clientOpen = !m_state.gServerMode && m_client.isConnected();
    if (!hubOpen && !clientOpen) {
        // Nobody to say it to: the text stays in the pane, as typed, and nothing is logged.
        ShowStatus(sjis::fromUnicode(texts::notConnectedText()));
        m_keepCompose = true;
        Key = 0;
        return;
    }
    if (hubOpen) {
        m_hub.say(line);
    } else {
        // Nothing shows here: the line shows when the hub sends it back.
        if (!m_client.send(line)) {
            // The connection failed as the line was handed to it: the line stays, to send again.
            m_keepCompose = true;
            Key = 0;
            return;
        }
        presence().sentOwn(line);
    }
    m_keepCompose = false;
    mmIn().Lines.Clear();
}

void TfmMain::mmOutKeyDown(QObject *, quint16 &Key, Qt::KeyboardModifiers Shift)
{
    LogView *log = ui->mmOut;
    if (Shift.testFlag(Qt::ControlModifier) && Key == kVkA)
        log->selectAll();
    if (Key == kVkEscape) {
        // The caret goes to the start; the view stays where the user left it.
        log->moveCaretToStart();
    }
}

// Returns true when the pane must not see the event.
bool TfmMain::paneKeyEvent(QObject *pane, QEvent *e)
{
    if (pane == ui->mmIn && (e->type() == QEvent::InputMethod)) {
        const auto *im = static_cast<QInputMethodEvent *>(e);
        m_composing = !im->preeditString().isEmpty();
        return false;
    }
    if (e->type() != QEvent::KeyPress)
        return false;
    auto *ke = static_cast<QKeyEvent *>(e);
    quint16 key = virtualKey(*ke);
    const Qt::KeyboardModifiers shift = ke->modifiers();
    if (pane == ui->mmIn) {
        if (key == kVkReturn && m_composing)
            return true; // the input method's key: it only confirms the composition
        const bool enter = key == kVkReturn;
        dispatch::run([&] { mmInKeyDown(pane, key, shift); });
        // A line that was not sent keeps the pane as it was: no line break is added to it.
        if (enter && key == 0)
            return true;
        const bool tabKey = ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab;
        if (tabKey || ke->text().contains(u'\t')) {
            // Ctrl and Alt with Tab belong to the window manager or to nobody: they type nothing.
            if (tabKey && !(shift & (Qt::ControlModifier | Qt::AltModifier)))
                focusNextPrevChild(ke->key() == Qt::Key_Tab && !shift.testFlag(Qt::ShiftModifier));
            return true;
        }
        if (key == kVkReturn) {
            // The pane's own line break, whatever the modifiers (a plain text pane would insert a
            // soft break for Shift+Enter and nothing for Ctrl+Enter).
            if (!ui->mmIn->isReadOnly()) {
                ui->mmIn->textCursor().insertBlock();
                // The pane is one line high: show the caret's new line, as typing would.
                ui->mmIn->ensureCursorVisible();
            }
            return true;
        }
        return false;
    }
    if (pane == ui->mmOut)
        dispatch::run([&] { mmOutKeyDown(pane, key, shift); });
    return false;
}
