// The main window, TfmMain: the program's one window apart from its dialogs and boxes.
//
// It owns the settings profile for the whole run (created and loaded in FormCreate, written back
// and saved in FormDestroy), the chat state, the two panes and their line models, the status line
// and its reset timer. Every handler of a command, key or timer runs through dispatch::run, so an
// error it throws is shown in the application's error box and the run goes on; the socket
// components' signals are observed by handlers that throw nothing (the failures come as values).
//
// No handler waits for an answer: the dialogs and boxes open window-modal on the window (it takes
// no input meanwhile, while the event loop goes on serving its sockets and timers), and what
// follows an answer runs when the dialog or box has closed.
//
// Life of a window: construct (builds the widgets, touches no file) -> start() (FormCreate; shows
// the window, or once the box of a bad setting has been answered; once it has been painted,
// painted() and the desktop services: the wake and network watch, the tray icon) -> running -> end
// of run: the quit question (closeEvent; Yes closes the window) or an outside end (endSession:
// signals, session manager; no question) -> finish() (every dialog and box still open closed,
// hidden, FormDestroy, once) -> ended(), at once or once the box of a failed save has closed.
#pragma once

#include "core/chat/chatclient.h"
#include "core/chat/chathub.h"
#include "core/chat/chatstate.h"
#include "core/chat/conversation.h"
#include "core/chat/profile.h"
#include "core/net/sockets.h"
#include "desktop/logview.h"
#include "desktop/memo.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class Application;
class ChatLog;
class FindBar;
class DesktopPresence;
class MemberList;
class QLabel;
class QSplitter;
class SessionEnd;
class TfmAbout;
class TfmConnect;
class TfmOption;
namespace dnssd {
class Publisher;
}
class TfmMain;
class WakeWatch;
namespace Ui {
class TfmMain;
}

class TfmMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TfmMain(QString executablePath = QCoreApplication::applicationFilePath(), QWidget *parent = nullptr);
    ~TfmMain() override;

    // Runs FormCreate (through the dispatch point); shows the window, or has it shown once the box
    // of a bad setting has been answered.
    void start();
    // Ends the window's run, once: closes the dialogs and boxes still open (as their close buttons
    // would), hides the window and runs FormDestroy. A failed save is shown in a box that finish
    // leaves open: ended() comes once it has closed, else before finish returns.
    void finish();
    bool hasEnded() const { return m_ended; }
    // An end of the run from outside (signal, session manager): no question, and runEnding(). The
    // box of a failed save at the end, if open, closes.
    void endSession(const QString &why);
    bool endRequested() const { return m_endRequested; }
    // Whether the end of the run failed (the settings could not be saved); the program's exit
    // status says so.
    bool endFailed() const { return m_endFailed; }
    // Ends the run on the signals and on the session manager's end of the session (a Quit event
    // while the window is open or ending), as endSession does.
    void watchRunEnd(Application &app, SessionEnd &signalSource);

    // The state the chat treats as globals (the dialogs and the roles read and write it).
    ChatState &chatState() { return m_state; }
    const ChatState &chatState() const { return m_state; }

    // The window's outer bounds for stored Left, Top, Width and Height: as stored, except that a
    // value beyond what any window can have is clamped, so no edge computed from them overflows.
    static QRect storedBounds(qint32 left, qint32 top, qint32 width, qint32 height);

private:
    // Declared first: the hub keeps its log in the conversation, the client refers to the chat
    // state.
    ChatState m_state;
    Conversation m_conversation;
    ChatHub m_hub{m_conversation};
    ChatClient m_client{m_state};

public:
    // What the log pane shows, the hub replays from and the day files and the desktop hear of:
    // this copy's conversation, with the window's bound.
    Conversation &conversation() { return m_conversation; }
    // The hub (relay, past log, shutdown notice, and its listening component, server()), the
    // window's part of it being what it shows.
    ChatHub &hub() { return m_hub; }
    const ChatHub &hub() const { return m_hub; }
    // The client (connection, attempts, reconnection), the window's part of it being what it shows.
    ChatClient &client() { return m_client; }

    // Sends text on every connection of the hub, oldest first, the sender's included (through the
    // hub). A failed send ends that connection and the rest still get the text; the failure is
    // shown once the broadcast is done, and the caller goes on.
    void BroadcastText(const QByteArray &text);
    // Tells every client that the hub at hubAddress is shutting down; logs and closes nothing.
    void SendShutdownNotice(const QByteArray &hubAddress);

    // What the Connect command does once its dialog is confirmed: closes what the previous role
    // held (previousMode and previousIp are the role and hub address from before the dialog), then
    // opens the role the chat state now names. Also used to host a hub without the dialog. A hub
    // whose port cannot be listened on closes nothing: the role, the hub address and (when given)
    // the name from before the dialog are put back, and an AppError with hubStartFailureText is
    // thrown.
    void ConnectChosenRole(bool previousMode, const QByteArray &previousIp,
                           const std::optional<QByteArray> &previousName = std::nullopt);
    // Ends both roles: a hub first sends its shutdown notice naming hubAddress, then the hub's
    // component closes every connection and stops listening, then an established client sends its
    // leave notice and closes, and a client attempt under way is abandoned.
    void CloseConnections(bool wasHub, const QByteArray &hubAddress);
    // Announces the hub on the LAN while it listens and the settings want it; withdraws it
    // otherwise (main_announce.cpp). Called wherever listening starts or stops or the setting
    // changes.
    void updateAnnouncement();
    // The announcement's DNS-SD instance name and TXT strings for a user name (code page 932).
    static QString announcedName(const QByteArray &userName);
    static QList<QByteArray> announcedTxt(const QByteArray &userName);
    const dnssd::Publisher *announcer() const { return m_announcer; }

    // The dialogs while they are open (null otherwise).
    TfmConnect *connectDialog() const;
    TfmOption *optionDialog() const;
    TfmAbout *aboutDialog() const;
    // The quit question while it is open (null otherwise).
    QWidget *quitQuestion() const { return m_quitQuestion; }

    Memo &mmIn() { return *m_mmIn; }
    LogView &mmOut() { return *m_mmOut; }
    QString statusText() const;
    const QTimer &infoClearTimer() const { return m_tmInfoClear; }
    // Another reset time for this window's status line (tests); kInfoClearMs by default.
    void setInfoClearInterval(int msecs) { m_tmInfoClear.setInterval(qMax(0, msecs)); }
    bool topMost() const;

    // The status line: shows text (code page 932) and starts the reset timer unless it runs.
    void ShowStatus(const QByteArray &text);
    // Starts the reset timer without a text, unless it runs.
    void startInfoClear();

    // How the help page and the log folder are opened: the opener is handed the URL and a function
    // to call, at once or later, with whether it was opened. By default xdg-open, whose verdict
    // comes when it ends (the desktop's own opener, which answers at once, where there is none).
    // Replaceable for tests, also by an opener that answers at once.
    using UrlOpener = std::function<void(const QUrl &, std::function<void(bool opened)>)>;
    void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }
    void setUrlOpener(std::function<bool(const QUrl &)> opener);
    static UrlOpener desktopOpener(QObject *owner);
    // The help page: kelmora.html beside the executable (a build tree or a portable copy), else
    // where an install puts it, installedHelpFolder() relative to the executable's folder, so an
    // installed tree can be moved as a whole. When neither exists, the one beside the executable.
    QString helpFile() const;
    static QString helpFileFor(const QString &executablePath);
    static QString installedHelpFolder();

    // How the window asks for attention when a text arrives while the user is elsewhere: by
    // default QApplication::alert (the taskbar entry flashes or the window is marked urgent until
    // it is activated). Replaceable for tests.
    void setAttentionRequest(std::function<void(QWidget *)> request)
    {
        m_requestAttention = std::move(request);
        m_attentionAsked = false;
    }
    // The user is at this window: it, or a dialog or box in front of it, has the keyboard focus.
    bool userIsHere() const;
    // The tray icon and the desktop notifications (main_desktop.cpp).
    DesktopPresence &presence() { return *m_presence; }
    // The window is hidden in the tray by its close box.
    bool inTray() const { return m_inTray; }
    // Whether the services that wait for the first paint have started (startDesktopServices).
    bool desktopServicesStarted() const { return m_servicesStarted; }
    // They start at the latest this long after start(), painted or not.
    static constexpr int kServicesFallbackMs = 1000;

    // The conversation kept (main_history.cpp): the writer of the day's files, the log folder
    // (empty before FormCreate), the find bar under the log pane.
    ChatLog &chatLog() { return *m_chatLog; }
    QString logFolder() const;
    FindBar &findBar() { return *m_findBar; }

    // The form's font (dialogform::formFont, which the dialogs share).
    static QFont formFont();

    // The member list beside the log pane (shown while the menu's 参加者一覧 is ticked).
    MemberList &memberList() { return *m_memberList; }

    // After a hub's failure box was closed, further failures go to the status line for this long.
    static constexpr int kHubQuietMs = 30000;
    void setHubQuietTime(int msecs) { m_hubQuietMs = msecs; }

    static constexpr int kComposeHeight = 23;
    static constexpr int kInfoClearMs = 3000;
    // A log line longer than this shows its start only (it is kept and replayed whole).
    static constexpr int kLogShownChars = 8192;
    // The member list's width when it first shows.
    static constexpr int kMemberListWidth = 150;

signals:
    // The run must end now (an outside end): the owner leaves its event loop and calls finish().
    void runEnding();
    // The window's run is over: finish() has run and its box, if it opened one, has closed.
    void ended();
    // Once, when the window's first paint has been flushed, before the desktop services start.
    void painted();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Handlers.
    void FormCreate();
    // Asks whether to quit; Yes closes the window. One question at a time.
    void FormClose();
    void FormDestroy();
    void miFileConnectClick();
    void miFileTopMostClick();
    void miFileOptionClick();
    void miFileExitClick();
    void miHelpContentsClick();
    void miHelpAboutClick();
    void tmInfoClearTimer();
    void miFileLogFolderClick();
    void miFileMembersClick();
    // The member list shows the room of the role that is open: the hub's members, or what the
    // client's hub told it.
    void updateMemberList();

    // The panes' keys (main_panes.cpp), seen before the pane handles the key.
    void mmInKeyDown(QObject *Sender, quint16 &Key, Qt::KeyboardModifiers Shift);
    void mmOutKeyDown(QObject *Sender, quint16 &Key, Qt::KeyboardModifiers Shift);

    // The hub (main_hub.cpp): what the window shows of what the hub reports.
    void wireHub();
    void ServerSocketListen();
    void ServerSocketAccept(sockets::Connection &Socket);
    void ServerSocketClientDisconnect(sockets::Connection &Socket);
    void ServerSocketClientError(sockets::Connection &Socket, const sockets::SocketFailure &Failure);
    // An error the hub reports: the application's error box, or the status line while a failure
    // box is open or for the quiet time after the hub's last one closed.
    void showHubFailure(const QString &message);

    // The client (mainwindow_client.cpp): what the window shows of what the client reports.
    void wireClient();
    void ClientSocketConnect(bool again);
    void ClientSocketRead(const ReplayFilter::Piece &piece);
    void ClientSocketDisconnect();
    void ClientSocketError(sockets::ErrorEvent ErrorEvent, int ErrorCode, bool retrying);

    bool paneKeyEvent(QObject *pane, QEvent *event);
    // A role has opened: the compose pane takes typing from now on, and its hint goes.
    void openCompose();
    // Connects the handlers to the hub's and the client's signals.
    void wireSockets();
    // A failure's text on the status line, once the failing event is done.
    void showFailureInStatus(const QString &text);
    // Closes every dialog and box still open, the topmost first, as its close button would.
    void closeOpenDialogs();
    // The run is over: ended(), once.
    void endNow();
    void setRoleCaption(const char *role, const QByteArray &address);
    // The user's attempt, by the Connect command.
    void startClientAttempt();
    // The one box for a failed attempt or connection (the status line while a box is open).
    void showClientFailure(const QString &text);
    // A status text that stays until the next attempt replaces it (the reset timer brings it back
    // after a passing text).
    void holdStatus(const QByteArray &text);
    void releaseStatus();
    // A text read from the network entered the conversation: tells the desktop (tray count, notification) and asks
    // for attention if it has not since the window was last activated, unless the user is here.
    void noteArrival(const QByteArray &text);

    // The desktop's part (main_desktop.cpp): the tray icon's menu, notifications, the user's return,
    // always-on-top where the platform cannot.
    void wireDesktop();
    // The close box hides the window in the tray instead (CloseToTray, with a tray there): true
    // when it did.
    bool closeToTray();
    void leftTray();
    // The always-on-top key while the item is disabled: explained on the status line (true).
    bool topMostKeyRefused(QEvent *event);
    // What need not be there before the window shows, started once it has been painted: the wake
    // and network watch (the system bus) and the tray icon (the session bus).
    void startDesktopServices();
    // Runs a command of the tray's menu with the window in front, unless a dialog or box is open.
    void runFromTray(void (TfmMain::*command)());

    // The settings as they stand, what the run keeps outside the profile included (none before
    // FormCreate); saveSettingsIfChanged saves them now when they differ from before, so that a
    // change confirmed in a dialog survives a run that does not end normally.
    std::optional<TProFile> settingsNow();
    void saveSettingsIfChanged(const std::optional<TProFile> &before);
    // Brings the name, the port and the always-on-top choice into the profile.
    void storeRunSettings();

    void setUpHistory();
    // Starts or pauses the chat log as the profile's SaveLog says.
    void applyLogSetting();
    // The log pane's times column and text size, from the profile.
    void applyLogViewSetting();
    void applyTopMost();
    void setOuterBounds(const QRect &bounds);
    QRect outerBounds() const;

    std::unique_ptr<Ui::TfmMain> ui;
    Memo *m_mmIn = nullptr;
    LogView *m_mmOut = nullptr;
    QLabel *m_statusPanel = nullptr;
    dnssd::Publisher *m_announcer = nullptr; // made when the hub first listens
    QTimer m_tmInfoClear;
    QString m_executablePath;
    UrlOpener m_openUrl;
    // Opens url with the opener; when it could not be, says failedText on the status line.
    void openOrSay(const QUrl &url, const QString &failedText);
    std::function<void(QWidget *)> m_requestAttention;
    bool m_attentionAsked = false; // since the window was last activated
    std::optional<QRect> m_pendingOuterBounds;
    QRect m_lastNormalBounds;
    QRect m_endBounds;
    bool m_endWindowNormal = true;
    bool m_endRequested = false;
    bool m_endFailed = false;
    bool m_finished = false;
    bool m_ended = false;
    QPointer<QWidget> m_endBox;       // the box of a failed save at the end, while open
    QPointer<QWidget> m_quitQuestion; // while open
    bool m_quitConfirmed = false;     // the quit question was answered Yes: the close goes on
    QPointer<TfmConnect> m_fmConnect;
    QPointer<TfmOption> m_fmOption;
    QPointer<TfmAbout> m_fmAbout;
    std::unique_ptr<ChatLog> m_chatLog;
    FindBar *m_findBar = nullptr;
    MemberList *m_memberList = nullptr;
    QSplitter *m_logSplit = nullptr;
    QElapsedTimer m_hubBoxClosed;
    int m_hubQuietMs = kHubQuietMs;
    bool m_keepCompose = false; // the compose pane holds text that could not be sent
    QByteArray m_heldStatus;    // stays on the status line until the next attempt replaces it
    QByteArray m_lostStatus;    // names the client's lost connection while it is lost
    WakeWatch *m_wake = nullptr;
    // An input method is composing in the compose pane (its preedit text is not empty).
    bool m_composing = false;
    std::unique_ptr<DesktopPresence> m_presence;
    // The Exit command closes the window: it asks to quit, also where the close box would hide it.
    bool m_exitChosen = false;
    bool m_inTray = false;
    bool m_painted = false;
    bool m_servicesStarted = false;
    QTimer m_servicesFallback;
};
