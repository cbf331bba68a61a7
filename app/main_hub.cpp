// Main window, the hub: taking over the window when listening starts, the past log for a joining
// client, logging and relaying every text read, and the status texts for joins and leaves.
//
// Relayed bytes are never decoded, changed or split: what one read took is logged as one entry and
// sent, as it is, on every connection.
#include "app/main.h"
#include "app/texts.h"
#include "app/tools.h"
#include "platform/sjis.h"
#include "ui_main.h"

void TfmMain::ServerSocketListen(sockets::CustomWinSocket &)
{
    const QByteArray address = GetLocalIpText();
    state.gMyIp = address;
    state.gServerIp = address;
    setRoleCaption("Server", state.gServerIp);
    // Text that could not be sent stays, to be sent now.
    if (!m_keepCompose)
        mmIn().Lines.Clear();
    mmOut().Lines.Clear();
    mmOut().Lines.Add(texts::firstStartLine(state.gUserName, Timestamp()));
    mmOut().Lines.Add(texts::secondStartLine(state.gServerIp));
    ui->mmIn->setReadOnly(false);
    startInfoClear();
}

void TfmMain::ServerSocketAccept(sockets::CustomWinSocket &Socket)
{
    if (state.gProFile && state.gProFile->OldLog) {
        const int c = mmOut().Lines.Count();
        const int oldLogNum = state.gProFile->OldLogNum;
        const int n = c > oldLogNum ? oldLogNum : c;
        QList<QByteArray> lines;
        for (int i = c - n; i <= c - 1; ++i)
            lines.append(mmOut().Lines[i]);
        // The newest connection is the one just accepted: the block is the first text it gets.
        ServerSocket.Connections(ServerSocket.ActiveConnections() - 1)->SendText(texts::pastLogBlock(lines));
    }
    ShowStatus(Socket.RemoteAddress() + sjis::fromUnicode(QStringLiteral("が接続しました。")));
}

void TfmMain::ServerSocketClientRead(sockets::CustomWinSocket &Socket)
{
    const QByteArray text = Socket.ReceiveText();
    // In the log at once (a client accepted next is replayed from it); on screen with the pane's
    // next update, together with every other text read meanwhile.
    mmOut().addBatched(text);
    noteArrival();
    BroadcastText(text);
}

void TfmMain::ServerSocketClientDisconnect(sockets::CustomWinSocket &Socket)
{
    ShowStatus(Socket.RemoteAddress() + sjis::fromUnicode(QStringLiteral("の接続が終了しました。")));
}

void TfmMain::ServerSocketClientError(sockets::CustomWinSocket &, sockets::ErrorEvent, int &)
{
    // The failure is left unhandled, so the component raises it and it is shown.
}

void TfmMain::BroadcastText(const QByteArray &text)
{
    const int count = ServerSocket.ActiveConnections();
    QString firstFailure;
    for (int i = 0; i < count; ++i) {
        sockets::CustomWinSocket *connection = ServerSocket.Connections(i);
        if (!connection)
            continue;
        try {
            connection->SendText(text);
        } catch (const sockets::SocketError &e) {
            // That connection has been ended; the others still get the text.
            if (firstFailure.isEmpty())
                firstFailure = e.message();
        }
    }
    if (!firstFailure.isEmpty())
        dispatch::showFailure(firstFailure, [this](const QString &t) { showFailureInStatus(t); });
}

void TfmMain::SendShutdownNotice(const QByteArray &hubAddress)
{
    BroadcastText(texts::shutdownNotice(hubAddress, Timestamp()));
}
