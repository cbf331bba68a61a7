// Main window, the hub: what the window shows of the hub's work. The hub itself (relay, past log,
// shutdown notice) is the ChatHub unit; the window takes over its panes and caption when listening
// starts, and shows joins, leaves, arrivals and failures.
#include "core/chat/localaddresses.h"
#include "core/chat/texts.h"
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "ui/mainwindow.h"
#include "ui/memberlist.h"
#include "ui_main.h"

#include <QPointer>
#include <QTimer>

void TfmMain::wireHub()
{
    m_hub.setPastLog([this]() -> std::optional<int> {
        if (m_state.gProFile && m_state.gProFile->OldLog)
            return m_state.gProFile->OldLogNum;
        return std::nullopt;
    });
    m_hub.setPresence([this] {
        ChatHub::Presence presence;
        if (m_state.gProFile) {
            presence.leaveNotices = m_state.gProFile->LeaveNotices;
            presence.membersLine = m_state.gProFile->MembersLine;
        }
        return presence;
    });
    const auto direct = Qt::DirectConnection;
    connect(&m_hub, &ChatHub::listening, this, &TfmMain::ServerSocketListen, direct);
    connect(
        &m_hub, &ChatHub::accepted, this, [this](sockets::Connection *s) { ServerSocketAccept(*s); }, direct);
    connect(
        &m_hub, &ChatHub::connectionEnded, this, [this](sockets::Connection *s) { ServerSocketClientDisconnect(*s); },
        direct);
    connect(
        &m_hub, &ChatHub::connectionError, this,
        [this](sockets::Connection *s, const sockets::SocketFailure &failure) { ServerSocketClientError(*s, failure); },
        direct);
    connect(&m_hub, &ChatHub::failed, this, &TfmMain::showHubFailure, direct);
}

void TfmMain::ServerSocketListen()
{
    const QByteArray address = GetLocalIpText();
    m_state.gMyIp = address;
    m_state.gServerIp = address;
    setRoleCaption("Server", m_state.gServerIp);
    // Text that could not be sent stays, to be sent now.
    if (!m_keepCompose)
        mmIn().Lines.Clear();
    m_conversation.clear();
    m_conversation.add(texts::firstStartLine(m_state.gUserName, Timestamp()));
    m_conversation.add(texts::secondStartLine(m_state.gServerIp));
    openCompose();
    startInfoClear();
    // The socket listens right after this: its members are the room now.
    m_memberList->showMembers(&m_hub.members());
}

void TfmMain::ServerSocketAccept(sockets::Connection &Socket)
{
    // The hub has sent the past log already. Encoded once: a storm of joins shows thousands.
    static const QByteArray joined = sjis::fromUnicode(QStringLiteral("が接続しました。"));
    ShowStatus(Socket.RemoteAddress() + joined);
}

void TfmMain::ServerSocketClientDisconnect(sockets::Connection &Socket)
{
    static const QByteArray ended = sjis::fromUnicode(QStringLiteral("の接続が終了しました。"));
    ShowStatus(Socket.RemoteAddress() + ended);
}

void TfmMain::updateMemberList()
{
    if (m_state.gServerMode && m_hub.server().Active())
        m_memberList->showMembers(&m_hub.members());
    else if (m_client.isConnected())
        m_memberList->showMembers(&m_client.room().members(), m_client.room().known());
    else
        m_memberList->showMembers(nullptr);
}

void TfmMain::miFileMembersClick()
{
    m_memberList->setVisible(ui->miFileMembers->isChecked());
}

void TfmMain::ServerSocketClientError(sockets::Connection &, const sockets::SocketFailure &)
{
    // Nothing: the hub reports the failure's text, and it comes to showHubFailure.
}

void TfmMain::showHubFailure(const QString &message)
{
    // A peer that fails again and again must not keep a box on screen: while one is open, and for
    // a while after the hub's last one was closed, further failures go to the status line only.
    // The box waits for its click without holding anything up: the failed connection has left the
    // list, and relaying, accepting and the count go on.
    if (m_finished || (m_hubBoxClosed.isValid() && m_hubBoxClosed.elapsed() < m_hubQuietMs)) {
        showFailureInStatus(message);
        return;
    }
    if (dispatch::failureBoxOpen()) {
        showFailureInStatus(dispatch::errorBoxText(message));
        return;
    }
    const QPointer<TfmMain> self(this);
    dispatch::showError(
        message,
        [self] {
            if (self)
                self->m_hubBoxClosed.start();
        },
        this);
}

void TfmMain::BroadcastText(const QByteArray &text)
{
    m_hub.broadcast(text);
}

void TfmMain::SendShutdownNotice(const QByteArray &hubAddress)
{
    m_hub.sendShutdownNotice(hubAddress);
}
