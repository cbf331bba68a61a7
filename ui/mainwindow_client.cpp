// Main window, the client: taking over the window when the connection is established, showing
// what the hub sends, the leave notice at the end of the connection, the one box for a failed
// attempt with its reason, and the automatic reconnection of a connection that was lost.
//
// The window says only what is true: the caption names a role only while one is open; while an
// attempt runs the status line says so; a lost connection is named there until the next attempt.
#include "core/chat/localaddresses.h"
#include "core/chat/recentservers.h"
#include "core/chat/texts.h"
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "desktop/presence.h"
#include "ui/mainwindow.h"
#include "ui_main.h"

#include <QLabel>
#include <QRandomGenerator>
#include <cerrno>
#include <cmath>

namespace {

QByteArray cp932(const QString &text)
{
    return sjis::fromUnicode(text);
}

} // namespace

void TfmMain::ClientSocketConnect(sockets::Connection &Socket)
{
    const bool again = m_automaticAttempt;
    m_automaticAttempt = false;
    // The attempts start from the first delay again only once this connection proves steady.
    if (!again)
        m_reconnectAttempt = 0;
    m_clientUp = true;
    m_steadyPending = true;
    m_steady.start(m_steadyMs);
    releaseStatus();
    m_lostStatus.clear();
    // Text that could not be sent stays, to be sent now.
    if (!m_keepCompose)
        mmIn().Lines.Clear();
    if (again) {
        // The conversation the user was reading stays; the gap is marked in this window only, once
        // the connection proves steady (one that ends at once leaves no mark).
        m_reconnectedStamp = Timestamp();
    } else {
        m_reconnectedStamp.clear();
        mmOut().Lines.Clear();
        m_replay.paneCleared();
    }
    setRoleCaption("Client", state.gMyIp);
    ShowStatus(cp932(QStringLiteral("サーバへ接続しました。(")) + state.gServerIp + ')');
    // The leave notice names whoever joined, even after the Connect dialog has renamed the user.
    m_joinedName = state.gUserName;
    const QByteArray join = texts::joinNotice(m_joinedName, state.gMyIp, Timestamp());
    // What arrives first is held until it is clear whether it is a past-log block.
    m_replay.connectionStarted(texts::endpoint(state.gServerIp, state.clientPort()), join);
    Socket.SendText(join);
    presence().forgetOwn();
    openCompose();
    if (state.gProFile)
        state.gProFile->RecentServers =
            recentservers::remember(state.gProFile->RecentServers, state.gServerIp, state.clientPort(), state.gPort);
}

void TfmMain::ClientSocketRead(sockets::Connection &Socket)
{
    // In the log at once; on screen with the pane's next update, together with every other text
    // read meanwhile, so a busy chat costs the client one layout per update, not one per text.
    const QByteArray text = Socket.ReceiveText();
    if (!text.isEmpty())
        connectionSteady();
    // Into the pane and the log as it came, but for a past-log block's lines seen before.
    m_replay.take(text);
}

void TfmMain::ClientSocketDisconnect(sockets::Connection &Socket)
{
    // What was held to see whether it was a past-log block is shown now.
    m_replay.connectionEnded();
    Socket.SendText(texts::leaveNotice(m_joinedName, state.gMyIp, Timestamp()));
    // Also run for an attempt refused at once, which never was a connection.
    if (!m_clientUp)
        return;
    m_clientUp = false;
    m_steadyPending = false;
    m_steady.stop();
    m_reconnectedStamp.clear();
    if (m_userClosing)
        return;
    // Lost: the hub closed, reset or vanished.
    setWindowTitle(QStringLiteral("Kelmora"));
    m_lostStatus = texts::lostText(state.gServerIp, state.clientPort());
    holdStatus(m_lostStatus);
    if (state.gProFile && state.gProFile->AutoReconnect) {
        // After this event: the component is idle only once its disconnect handling is done.
        QTimer::singleShot(0, this, [this] {
            if (!m_clientUp && !m_userClosing && !m_lostStatus.isEmpty() && !m_reconnect.isActive() &&
                ClientSocket.state() == sockets::ClientSocket::State::Idle)
                scheduleReconnect();
        });
    }
}

void TfmMain::ClientSocketError(sockets::Connection &, sockets::ErrorEvent ErrorEvent, int &ErrorCode)
{
    const int errorNumber = ErrorCode;
    ErrorCode = 0;
    if (ErrorEvent == sockets::ErrorEvent::Connect) {
        releaseStatus();
        if (m_automaticAttempt) {
            // The reconnection goes on; the status line tells where it is.
            m_automaticAttempt = false;
            scheduleReconnect();
            return;
        }
    } else if (state.gProFile && state.gProFile->AutoReconnect) {
        // The connection is lost: the status line says so, and it is tried again by itself.
        return;
    }
    showClientFailure(ErrorEvent == sockets::ErrorEvent::Connect
                          ? texts::attemptFailureText(state.gServerIp, state.clientPort(), errorNumber)
                          : QStringLiteral("サーバへの接続に失敗しました。"));
}

void TfmMain::showClientFailure(const QString &text)
{
    // One failure box at a time: while one is open, the next failure goes to the status line.
    if (dispatch::failureBoxOpen())
        showFailureInStatus(text);
    else
        dispatch::showFailureInformation(text, {}, this);
}

void TfmMain::startClientAttempt(bool automatic)
{
    ClientSocket.setPort(state.clientPort());
    ClientSocket.setAddress(state.gServerIp);
    m_automaticAttempt = automatic;
    holdStatus(texts::connectingText(state.gServerIp, state.clientPort()));
    try {
        // Also abandons an attempt still under way: its outcome never arrives.
        ClientSocket.setActive(true);
    } catch (const sockets::SocketError &e) {
        // Refused at once (no route, a closed loopback port): the attempt has ended.
        releaseStatus();
        const bool wasAutomatic = m_automaticAttempt;
        m_automaticAttempt = false;
        if (wasAutomatic) {
            scheduleReconnect();
            return;
        }
        if (e.errorNumber() == 0)
            throw;
        showClientFailure(texts::attemptFailureText(state.gServerIp, state.clientPort(), e.errorNumber()));
        return;
    }
    // Set before the connect handler can run: it runs only once this command has returned.
    state.gMyIp = GetLocalIpText();
}

void TfmMain::setReconnectDelays(int firstMs, int mostMs)
{
    m_reconnectFirstMs = firstMs;
    m_reconnectMostMs = mostMs;
}

void TfmMain::scheduleReconnect()
{
    if (!state.gProFile || !state.gProFile->AutoReconnect || m_lostStatus.isEmpty()) {
        stopReconnecting();
        return;
    }
    ++m_reconnectAttempt;
    const double unit = QRandomGenerator::global()->generateDouble() * 2.0 - 1.0;
    const int delay = backoff::delayMs(m_reconnectAttempt, unit, m_reconnectFirstMs, m_reconnectMostMs);
    m_reconnect.start(delay);
    holdStatus(m_lostStatus + ' ' + texts::reconnectingText(m_reconnectAttempt, delay));
}

void TfmMain::connectionSteady()
{
    if (!m_steadyPending)
        return;
    m_steadyPending = false;
    m_steady.stop();
    m_reconnectAttempt = 0;
    if (!m_reconnectedStamp.isEmpty())
        mmOut().Lines.Add(
            texts::reconnectedLine(state.gServerIp, state.clientPort(), std::exchange(m_reconnectedStamp, {})));
}

void TfmMain::reconnectSoon()
{
    if (!m_reconnect.isActive())
        return;
    // Signals that come in bursts (a network that flaps) start one attempt, not one each.
    if (m_lastSoon.isValid() && m_lastSoon.elapsed() < m_soonGapMs) {
        const int gapLeft = int(m_soonGapMs - m_lastSoon.elapsed());
        if (m_reconnect.remainingTime() > gapLeft) {
            m_reconnect.start(gapLeft);
            holdStatus(m_lostStatus + ' ' + texts::reconnectingText(m_reconnectAttempt, gapLeft));
        }
        return;
    }
    m_reconnect.stop();
    m_lastSoon.start();
    dispatch::run([this] { startClientAttempt(true); });
}

void TfmMain::stopReconnecting()
{
    m_reconnect.stop();
    m_reconnectAttempt = 0;
    m_automaticAttempt = false;
    if (!m_lostStatus.isEmpty())
        holdStatus(m_lostStatus);
}

void TfmMain::holdStatus(const QByteArray &text)
{
    m_heldStatus = text;
    m_statusPanel->setText(sjis::toUnicode(text));
}

void TfmMain::releaseStatus()
{
    if (m_heldStatus.isEmpty())
        return;
    if (m_statusPanel->text() == sjis::toUnicode(m_heldStatus))
        m_statusPanel->clear();
    m_heldStatus.clear();
}
