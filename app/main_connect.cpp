// Main window, roles: the Connect command, the Options and About commands, and the closing step
// that ends whatever role the window holds (at every role switch and at the end of the run).
#include "app/chatlog.h"
#include "app/main.h"
#include "app/tools.h"
#include "dialogs/about.h"
#include "dialogs/connect.h"
#include "dialogs/option.h"

#include <QPointer>

namespace {

// Shows a dialog modally, kept in slot while its run lasts, and releases it once control is back
// in the event loop. The run is a nested event loop: sockets and timers go on meanwhile.
template <typename Dialog> void runDialog(Dialog *&slot, Dialog *created)
{
    QPointer<Dialog> dialog = created;
    slot = created;
    dialog->exec();
    slot = nullptr;
    if (dialog)
        dialog->deleteLater();
}

} // namespace

void TfmMain::miFileConnectClick()
{
    const bool previousMode = state.gServerMode;
    const QByteArray previousIp = state.gServerIp;
    runDialog(fmConnect, new TfmConnect(state, this));
    if (state.gCanceled)
        return;
    ConnectChosenRole(previousMode, previousIp);
}

void TfmMain::ConnectChosenRole(bool previousMode, const QByteArray &previousIp)
{
    // The log of the role being left is on disk before its pane is cleared.
    chatLog().requestSync();
    CloseConnections(previousMode, previousIp);
    if (state.gServerMode) {
        // The listen handler runs inside this call and takes over the window.
        m_hub.listen(state.gPort);
        updateAnnouncement();
    } else {
        ClientSocket.setPort(state.gPort);
        ClientSocket.setAddress(state.gServerIp);
        // Also abandons an attempt still under way: its outcome never arrives.
        ClientSocket.setActive(true);
        // Set before the connect handler can run: it runs only once this command has returned.
        state.gMyIp = GetLocalIpText();
    }
}

void TfmMain::CloseConnections(bool wasHub, const QByteArray &hubAddress)
{
    // A send that fails here ends that one client's connection and is reported; the close goes on.
    if (wasHub)
        SendShutdownNotice(hubAddress);
    m_hub.stop();
    updateAnnouncement();
    // An established connection sends its leave notice first.
    ClientSocket.setActive(false);
    // An attempt still under way belongs to the role being left: its outcome must never arrive.
    ClientSocket.abandonAttempt();
}

void TfmMain::miFileOptionClick()
{
    auto *dialog = new TfmOption(*state.gProFile, this);
    dialog->setLogFolder(logFolder(), [this] { miFileLogFolderClick(); });
    runDialog(fmOption, dialog);
    applyLogSetting();
    updateAnnouncement();
}

void TfmMain::miHelpAboutClick()
{
    runDialog(fmAbout, new TfmAbout(this));
}
