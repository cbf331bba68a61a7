// Main window, the desktop: the tray icon and its menu, desktop notifications and the user's
// return to the window, the close box that hides the window in the tray, and always-on-top where
// the platform cannot keep a window on top.
//
// Nothing here takes the keyboard focus by itself: the window comes to the front only when the
// user clicks the tray icon, chooses from its menu or invokes a notification.
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "desktop/presence.h"
#include "desktop/wakewatch.h"
#include "desktop/windowing.h"
#include "ui/mainwindow.h"
#include "ui_main.h"

#include <QApplication>
#include <QKeyEvent>
#include <QSystemTrayIcon>
#include <QWindow>

void TfmMain::wireDesktop()
{
    m_presence = std::make_unique<DesktopPresence>(windowIcon(), QStringLiteral(KELMORA_APP_ID));
    // The tray icon itself is made once the window has been painted (startDesktopServices).
    DesktopPresence *presence = m_presence.get();
    connect(presence, &DesktopPresence::showRequested, this, [this] { windowing::bringToFront(this); });
    connect(presence, &DesktopPresence::connectRequested, this, [this] { runFromTray(&TfmMain::miFileConnectClick); });
    connect(presence, &DesktopPresence::exitRequested, this, [this] { runFromTray(&TfmMain::miFileExitClick); });
    connect(&m_presence->notifier(), &DesktopNotifier::activated, this,
            [this](const QString &token) { windowing::bringToFront(this, token); });
    // Texts read from the network that enter the conversation count while the user is away.
    connect(&m_conversation, &Conversation::added, this,
            [this](const Conversation::Entry &entry, quint64, int lineCount) {
                if (entry.arrived && lineCount > 0)
                    noteArrival(entry.text);
            });
    // Whatever brings the user back (a click, Alt+Tab, a box closing), the lines are seen.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] {
        if (userIsHere())
            m_presence->userIsBack();
    });

    ui->miFileTopMost->setEnabled(windowing::canKeepOnTop());
}

void TfmMain::startDesktopServices()
{
    m_servicesFallback.stop();
    if (m_servicesStarted)
        return;
    m_servicesStarted = true;
    // Waking from sleep or a network coming up is the moment to try again.
    m_wake = new WakeWatch(this);
    connect(m_wake, &WakeWatch::chanceToReconnect, &m_client, &ChatClient::reconnectSoon);
    m_presence->startTray();
}

bool TfmMain::topMostKeyRefused(QEvent *e)
{
    if (e->type() != QEvent::KeyPress || ui->miFileTopMost->isEnabled())
        return false;
    const auto *ke = static_cast<QKeyEvent *>(e);
    if (ui->miFileTopMost->shortcut().matches(QKeySequence(ke->keyCombination())) != QKeySequence::ExactMatch)
        return false;
    // The disabled item's key reaches the pane: it says why nothing happens, and types nothing.
    ShowStatus(sjis::fromUnicode(QStringLiteral("このデスクトップ (Wayland) では常に手前表示にできません。")));
    return true;
}

void TfmMain::runFromTray(void (TfmMain::*command)())
{
    // A dialog or box already open keeps the window busy: it comes to the front instead.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        windowing::bringToFront(this);
        windowing::bringToFront(modal);
        return;
    }
    windowing::bringToFront(this);
    dispatch::run([this, command] { (this->*command)(); });
}

bool TfmMain::closeToTray()
{
    if (m_exitChosen || !m_state.gProFile || !m_state.gProFile->CloseToTray || !TrayIcon::available())
        return false;
    // A tray that came after the start gets its icon now.
    m_presence->tray().trayIcon()->show();
    m_inTray = true;
    // A box that opens and closes while the window is hidden must not end the run as the last
    // window closed would.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    hide();
    return true;
}

void TfmMain::leftTray()
{
    if (!m_inTray)
        return;
    m_inTray = false;
    QGuiApplication::setQuitOnLastWindowClosed(true);
}
