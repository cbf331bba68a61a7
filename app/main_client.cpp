// Main window, the client: taking over the window when the connection is established, showing
// what the hub sends, the leave notice at the end of the connection, and the one box for every
// failure of the connection.
#include "app/main.h"
#include "app/recentservers.h"
#include "app/presence.h"
#include "app/texts.h"
#include "platform/dispatch.h"
#include "platform/msgbox.h"
#include "platform/sjis.h"
#include "ui_main.h"

void TfmMain::ClientSocketConnect(sockets::CustomWinSocket &Socket)
{
    mmIn().Lines.Clear();
    mmOut().Lines.Clear();
    setRoleCaption("Client", state.gMyIp);
    ShowStatus(sjis::fromUnicode(QStringLiteral("サーバへ接続しました。(")) + state.gServerIp + ')');
    Socket.SendText(texts::joinNotice(state.gUserName, state.gMyIp, Timestamp()));
    presence().forgetOwn();
    ui->mmIn->setReadOnly(false);
    if (state.gProFile)
        state.gProFile->RecentServers = recentservers::remember(state.gProFile->RecentServers, state.gServerIp);
}

void TfmMain::ClientSocketRead(sockets::CustomWinSocket &Socket)
{
    // In the log at once; on screen with the pane's next update, together with every other text
    // read meanwhile, so a busy chat costs the client one layout per update, not one per text.
    const QByteArray text = Socket.ReceiveText();
    mmOut().addBatched(text);
    noteArrival(text);
}

void TfmMain::ClientSocketDisconnect(sockets::CustomWinSocket &Socket)
{
    Socket.SendText(texts::leaveNotice(state.gUserName, state.gMyIp, Timestamp()));
}

void TfmMain::ClientSocketError(sockets::CustomWinSocket &, sockets::ErrorEvent, int &ErrorCode)
{
    const QString text = QStringLiteral("サーバへの接続に失敗しました。");
    if (dispatch::failureBoxesOpen() > 0) {
        // One box is open already: a second one would nest another event loop on top of it.
        showFailureInStatus(text);
    } else {
        dispatch::FailureBoxScope open;
        msgbox::information(text);
    }
    ErrorCode = 0;
}
