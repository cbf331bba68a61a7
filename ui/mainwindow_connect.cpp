// Main window, roles: the Connect command, the Options and About commands, and the closing step
// that ends whatever role the window holds (at every role switch and at the end of the run).
#include "core/chat/chatlog.h"
#include "core/chat/localaddresses.h"
#include "core/chat/texts.h"
#include "desktop/dispatch.h"
#include "ui/dialogs/about.h"
#include "ui/dialogs/connect.h"
#include "ui/dialogs/option.h"
#include "ui/mainwindow.h"
#include "ui_main.h"

#include <QLabel>
#include <QPointer>

#include <cerrno>

namespace {

// Opens a dialog window-modal on the main window, kept in slot while it is open; once it has
// closed, then runs (through the dispatch point) and the dialog is released when control is back
// in the event loop. Nothing waits for it: sockets and timers are served by the main loop
// meanwhile.
template <typename Dialog> void openDialog(QPointer<Dialog> &slot, Dialog *dialog, std::function<void()> then)
{
    slot = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog, [&slot, dialog, then = std::move(then)] {
        if (slot == dialog)
            slot = nullptr;
        dialog->deleteLater();
        if (then)
            dispatch::run(then);
    });
    dialog->open();
}

} // namespace

TfmConnect *TfmMain::connectDialog() const
{
    return m_fmConnect;
}

TfmOption *TfmMain::optionDialog() const
{
    return m_fmOption;
}

TfmAbout *TfmMain::aboutDialog() const
{
    return m_fmAbout;
}

void TfmMain::miFileConnectClick()
{
    const bool previousMode = m_state.gServerMode;
    const QByteArray previousIp = m_state.gServerIp;
    const QByteArray previousName = m_state.gUserName;
    const std::optional<TProFile> before = settingsNow();
    openDialog(m_fmConnect, new TfmConnect(m_state, this), [this, previousMode, previousIp, previousName, before] {
        if (m_state.gCanceled)
            return;
        // What was confirmed is on disk whatever becomes of the role, and whatever becomes of the run.
        try {
            ConnectChosenRole(previousMode, previousIp, previousName);
        } catch (...) {
            saveSettingsIfChanged(before);
            throw;
        }
        saveSettingsIfChanged(before);
    });
}

std::optional<TProFile> TfmMain::settingsNow()
{
    if (!m_state.gProFile)
        return std::nullopt;
    storeRunSettings();
    return *m_state.gProFile;
}

void TfmMain::storeRunSettings()
{
    TProFile &p = *m_state.gProFile;
    p.TopMost = ui->miFileTopMost->isChecked();
    p.MemberList = ui->miFileMembers->isChecked();
    p.Name = m_state.gUserName;
    p.Port = m_state.gPort;
}

void TfmMain::saveSettingsIfChanged(const std::optional<TProFile> &before)
{
    if (!before || !m_state.gProFile)
        return;
    storeRunSettings();
    if (m_state.gProFile->sameSettings(*before))
        return;
    try {
        m_state.gProFile->Save();
    } catch (const AppError &e) {
        // Said where the chat goes on; the save at the end tries again and reports in its box.
        m_statusPanel->setText(e.message());
        startInfoClear();
    }
}

void TfmMain::ConnectChosenRole(bool previousMode, const QByteArray &previousIp,
                                const std::optional<QByteArray> &previousName)
{
    const QString settingsFile = m_state.gProFile ? m_state.gProFile->fileName() : QString();
    // Becoming the hub on a port that cannot be listened on must not cost the role that works:
    // the port is tried before anything is closed. A hub already listening there holds it itself.
    const sockets::ServerSocket &server = m_hub.server();
    if (m_state.gServerMode && !(server.Active() && server.localPort() == sockets::portOf(m_state.gPort))) {
        if (const std::optional<sockets::SocketFailure> taken = sockets::ServerSocket::probe(m_state.gPort)) {
            // The role that stays goes on as it was: its lines, its status line, its end.
            m_state.gServerMode = previousMode;
            m_state.gServerIp = previousIp;
            if (previousName)
                m_state.gUserName = *previousName;
            throw AppError(
                texts::hubStartFailureText(taken->text, taken->errorNumber, m_state.gPort, settingsFile, true));
        }
    }
    // The log of the role being left is on disk before its pane is cleared.
    chatLog().requestSync();
    CloseConnections(previousMode, previousIp);
    if (m_state.gServerMode) {
        // The listen handler runs inside this call and takes over the window; a failed start
        // (the port was taken since it was tried) leaves no role open.
        if (const std::optional<sockets::SocketFailure> failure = m_hub.listen(m_state.gPort)) {
            setWindowTitle(QStringLiteral("Kelmora"));
            if (failure->errorNumber == 0)
                throw AppError(failure->text);
            throw AppError(
                texts::hubStartFailureText(failure->text, failure->errorNumber, m_state.gPort, settingsFile, false));
        }
        updateAnnouncement();
    } else {
        startClientAttempt();
    }
}

void TfmMain::CloseConnections(bool wasHub, const QByteArray &hubAddress)
{
    // The role is being left: nothing is tried again for it.
    m_lostStatus.clear();
    m_client.stopReconnecting();
    releaseStatus();
    // A send that fails here ends that one client's connection and is reported; the close goes on.
    if (wasHub)
        SendShutdownNotice(hubAddress);
    m_hub.stop();
    updateAnnouncement();
    // An established connection sends its leave notice; an attempt under way is abandoned.
    m_client.close();
    setWindowTitle(QStringLiteral("Kelmora"));
    updateMemberList();
}

void TfmMain::miFileOptionClick()
{
    const std::optional<TProFile> before = settingsNow();
    auto *dialog = new TfmOption(*m_state.gProFile, this);
    dialog->setLogFolder(logFolder(), [this] { miFileLogFolderClick(); });
    openDialog(m_fmOption, dialog, [this, before] {
        applyLogSetting();
        applyLogViewSetting();
        updateAnnouncement();
        // AutoReconnect turned off while a reconnection waits: it waits no more.
        m_client.settingsChanged();
        saveSettingsIfChanged(before);
    });
}

void TfmMain::miHelpAboutClick()
{
    openDialog(m_fmAbout, new TfmAbout(this), {});
}
