// Main window, the client: what the window shows of what the client unit (ChatClient) reports:
// taking over the window when the connection is established, what the hub sends in the log pane
// and the day file, the one box for a failed attempt with its reason, and the status line of an
// attempt, a lost connection and its reconnection.
//
// The window says only what is true: the caption names a role only while one is open; while an
// attempt runs the status line says so; a lost connection is named there until the next attempt.
#include "core/chat/chatlog.h"
#include "core/chat/texts.h"
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "desktop/presence.h"
#include "ui/mainwindow.h"
#include "ui_main.h"

#include <QLabel>

namespace {

QByteArray cp932(const QString &text)
{
    return sjis::fromUnicode(text);
}

} // namespace

void TfmMain::wireClient()
{
    connect(&m_client, &ChatClient::attempting, this,
            [this] { holdStatus(texts::connectingText(m_state.gServerIp, m_state.clientPort())); });
    connect(&m_client, &ChatClient::connected, this, [this](bool again) { ClientSocketConnect(again); });
    connect(&m_client, &ChatClient::received, this,
            [this](const ReplayFilter::Piece &piece) { ClientSocketRead(piece); });
    connect(&m_client, &ChatClient::reconnected, this, [this](const QByteArray &stamp) {
        m_conversation.add(texts::reconnectedLine(m_state.gServerIp, m_state.clientPort(), stamp));
    });
    connect(&m_client, &ChatClient::lost, this, [this] { ClientSocketDisconnect(); });
    connect(&m_client.room(), &MemberWatch::knownChanged, this, [this] { updateMemberList(); });
    connect(&m_client, &ChatClient::failed, this, [this](sockets::ErrorEvent kind, int errorNumber, bool retrying) {
        ClientSocketError(kind, errorNumber, retrying);
    });
    connect(&m_client, &ChatClient::reconnecting, this, [this](int attempt, int delayMs) {
        holdStatus(m_lostStatus + ' ' + texts::reconnectingText(attempt, delayMs));
    });
    connect(&m_client, &ChatClient::reconnectStopped, this, [this] {
        if (!m_lostStatus.isEmpty())
            holdStatus(m_lostStatus);
    });
}

void TfmMain::ClientSocketConnect(bool again)
{
    releaseStatus();
    m_lostStatus.clear();
    // Text that could not be sent stays, to be sent now.
    if (!m_keepCompose)
        mmIn().Lines.Clear();
    // After a reconnection the conversation the user was reading stays; the gap is marked once
    // the connection proves steady (the client's reconnected()).
    if (!again)
        m_conversation.clear();
    // The caption and the status line name the hub as it is reached, address and port.
    const QByteArray hub = texts::endpoint(m_state.gServerIp, m_state.clientPort());
    setWindowTitle(QStringLiteral("Client(") + sjis::toUnicode(m_state.gMyIp) + QStringLiteral(") - ") +
                   sjis::toUnicode(hub) + QStringLiteral(" - Kelmora"));
    ShowStatus(cp932(QStringLiteral("サーバへ接続しました。(")) + hub + ')');
    presence().forgetOwn();
    openCompose();
    updateMemberList();
}

void TfmMain::ClientSocketRead(const ReplayFilter::Piece &piece)
{
    // Into the conversation, which the pane, the day file and the desktop observe: a replayed
    // line already on screen is not shown again, one already in the file not stored again, and one
    // stored from a replay is marked so. On screen with the pane's next update, together with
    // every other text read meanwhile, so a busy chat costs the client one layout per update, not
    // one per text.
    if (piece.pane)
        m_conversation.add({*piece.pane, nullptr, true, Conversation::Record::No});
    if (piece.replay)
        m_conversation.record({*piece.replay, nullptr, true, Conversation::Record::Replayed});
    if (piece.live)
        m_conversation.record({*piece.live, nullptr, true, Conversation::Record::AsCame});
}

void TfmMain::ClientSocketDisconnect()
{
    // Lost: the hub closed, reset or vanished. The client tries again by itself when the settings
    // want it, and says so (reconnecting).
    setWindowTitle(QStringLiteral("Kelmora"));
    updateMemberList();
    m_lostStatus = texts::lostText(m_state.gServerIp, m_state.clientPort());
    holdStatus(m_lostStatus);
}

void TfmMain::ClientSocketError(sockets::ErrorEvent ErrorEvent, int ErrorCode, bool retrying)
{
    if (ErrorEvent == sockets::ErrorEvent::Connect)
        releaseStatus();
    // The reconnection goes on, or will: the status line tells where it is.
    if (retrying)
        return;
    showClientFailure(ErrorEvent == sockets::ErrorEvent::Connect
                          ? texts::attemptFailureText(m_state.gServerIp, m_state.clientPort(), ErrorCode)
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

void TfmMain::startClientAttempt()
{
    try {
        m_client.open();
    } catch (...) {
        // No socket could be made: the attempt never started.
        releaseStatus();
        throw;
    }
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
