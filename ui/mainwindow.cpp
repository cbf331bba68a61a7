// Main window: start and end of the run, menu, always-on-top, quit question, help, status line.
#include "ui/mainwindow.h"

#include "core/chat/chatlog.h"
#include "core/chat/texts.h"
#include "core/sessionend.h"
#include "core/text/localeformats.h"
#include "core/text/sjis.h"
#include "desktop/application.h"
#include "desktop/attention.h"
#include "desktop/dispatch.h"
#include "desktop/msgbox.h"
#include "desktop/presence.h"
#include "desktop/windowing.h"
#include "ui/dialogs/dialogform.h"
#include "ui/memberlist.h"
#include "ui_main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QProcess>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QWindow>
#include <cstdio>

// The window icon's pictures (the same files are in the resources, for the About box).
#include "resources/icon16.xpm"
#include "resources/icon32.xpm"

namespace {

const QSize kLeastClientSize(1, 1);

} // namespace

TfmMain::TfmMain(QString executablePath, QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TfmMain>()), m_executablePath(std::move(executablePath)),
      m_openUrl(desktopOpener(this)), m_requestAttention([](QWidget *window) { attention::request(window); })
{
    // The font before the widgets: they are made in it, instead of being made, laid out in the
    // default font and then told of the change one by one.
    setFont(formFont());
    ui->setupUi(this);
    // From the pictures compiled in rather than from files: reading a file asks every image format
    // plug-in whether it knows the format, which loads them all (and libjpeg) before the window
    // can show.
    QIcon icon;
    icon.addPixmap(QPixmap(icon16_xpm));
    icon.addPixmap(QPixmap(icon32_xpm));
    setWindowIcon(icon);

    m_mmIn = new Memo(ui->mmIn);
    m_mmOut = ui->mmOut;
    m_mmOut->setConversation(&m_conversation);
    m_mmOut->setDisplayCap(kLogShownChars, QStringLiteral("…（残り %1 バイトは表示していません）"));
    // What a screen reader calls the panes.
    ui->mmOut->setAccessibleName(QStringLiteral("会話"));
    ui->mmIn->setAccessibleName(QStringLiteral("入力"));
    m_mmOut->setOwnName([this] { return m_state.gUserName; });
    m_mmOut->setLinkOpener([this](const QUrl &url) {
        openOrSay(
            url,
            QStringLiteral("リンク %1 を開けませんでした（開けるブラウザがありません）。").arg(url.toDisplayString()));
    });
    // Ctrl + wheel and the keys change the size; it is kept with the other settings.
    connect(m_mmOut, &LogView::textSizeChanged, this, [this](int points) {
        if (m_state.gProFile)
            m_state.gProFile->LogTextSize = points;
    });
    // The compose pane is one line high: keep its text tight against the frame.
    ui->mmIn->document()->setDocumentMargin(1);
    ui->mmIn->installEventFilter(this);
    // Read-only until a role opens: the pane says so instead of silently taking nothing.
    ui->mmIn->setPlaceholderText(texts::composeClosedHint());
    ui->mmOut->installEventFilter(this);
    // The member list beside the log pane, which keeps the width it does not take.
    m_logSplit = new QSplitter(Qt::Horizontal, ui->pnlOut);
    m_logSplit->setObjectName(QStringLiteral("splMembers"));
    m_logSplit->setChildrenCollapsible(false);
    ui->pnlOutLayout->removeWidget(ui->mmOut);
    m_logSplit->addWidget(ui->mmOut);
    m_memberList = new MemberList(m_logSplit);
    m_logSplit->addWidget(m_memberList);
    m_logSplit->setStretchFactor(0, 1);
    m_logSplit->setStretchFactor(1, 0);
    m_logSplit->setSizes({350, kMemberListWidth});
    ui->pnlOutLayout->insertWidget(0, m_logSplit, 1);

    m_statusPanel = new QLabel(this);
    m_statusPanel->setTextFormat(Qt::PlainText);
    m_statusPanel->setAccessibleName(QStringLiteral("状態"));
    m_statusPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // A long text is cut at the bar's right edge; it never widens the window.
    m_statusPanel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ui->sbInfo->addWidget(m_statusPanel, 1);

    m_tmInfoClear.setSingleShot(true);
    m_tmInfoClear.setInterval(kInfoClearMs);
    connect(&m_tmInfoClear, &QTimer::timeout, this, [this] { dispatch::run([this] { tmInfoClearTimer(); }); });
    // Should the window never be painted (a platform that does not expose it), the services
    // start all the same.
    m_servicesFallback.setSingleShot(true);
    m_servicesFallback.setInterval(kServicesFallbackMs);
    connect(&m_servicesFallback, &QTimer::timeout, this, [this] { startDesktopServices(); });

    connect(ui->miFileConnect, &QAction::triggered, this, [this] { dispatch::run([this] { miFileConnectClick(); }); });
    connect(ui->miFileTopMost, &QAction::triggered, this, [this] { dispatch::run([this] { miFileTopMostClick(); }); });
    connect(ui->miFileMembers, &QAction::triggered, this, [this] { dispatch::run([this] { miFileMembersClick(); }); });
    connect(ui->miFileOption, &QAction::triggered, this, [this] { dispatch::run([this] { miFileOptionClick(); }); });
    connect(ui->miFileExit, &QAction::triggered, this, [this] { dispatch::run([this] { miFileExitClick(); }); });
    connect(ui->miHelpContents, &QAction::triggered, this,
            [this] { dispatch::run([this] { miHelpContentsClick(); }); });
    connect(ui->miHelpAbout, &QAction::triggered, this, [this] { dispatch::run([this] { miHelpAboutClick(); }); });
    wireSockets();
    setUpHistory();
    wireDesktop();
    // Boxes that no caller places go over this window.
    msgbox::setMainWindow(this);
}

TfmMain::~TfmMain() = default;

QFont TfmMain::formFont()
{
    return dialogform::formFont();
}

void TfmMain::start()
{
    dispatch::run([this] { FormCreate(); });
    if (!m_servicesStarted)
        m_servicesFallback.start();
}

void TfmMain::FormCreate()
{
    setWindowTitle(QStringLiteral("Kelmora"));

    m_state.gProFile = std::make_unique<TProFile>(m_executablePath);
    TProFile &p = *m_state.gProFile;
    // A bad value is reported, but only after every start step has run, so the rest of the
    // settings are taken over and saved back at the end.
    std::optional<QString> loadError;
    try {
        p.Load();
    } catch (const AppError &e) {
        loadError = e.message();
    }

    setOuterBounds(storedBounds(p.Left, p.Top, p.Width, p.Height));
    ui->miFileTopMost->setChecked(p.TopMost);
    ui->miFileMembers->setChecked(p.MemberList);
    m_memberList->setVisible(p.MemberList);
    m_state.gUserName = p.Name;
    m_state.gPort = p.Port;

    ui->pnlIn->setFixedHeight(kComposeHeight);
    ui->pnlSplitter->setFixedHeight(qBound(0, p.SplitterHeight, QWIDGETSIZE_MAX));

    applyLogSetting();
    applyLogViewSetting();
    // The box comes before the window, which shows once the box has been answered.
    if (loadError) {
        const QPointer<TfmMain> self(this);
        const auto shown = [self] {
            if (self && !self->m_finished)
                self->applyTopMost();
        };
        if (dispatch::showError(*loadError, shown))
            return;
    }
    applyTopMost();
}

void TfmMain::applyTopMost()
{
    const bool on = ui->miFileTopMost->isChecked();
    // Where no window can be kept on top the check mark only keeps the stored choice.
    if (!windowing::canKeepOnTop()) {
        show();
        return;
    }
    if (QWindow *w = windowHandle()) {
        // Change the live window's layer without re-creating it.
        overrideWindowFlags(on ? (windowFlags() | Qt::WindowStaysOnTopHint)
                               : (windowFlags() & ~Qt::WindowStaysOnTopHint));
        w->setFlag(Qt::WindowStaysOnTopHint, on);
    } else {
        setWindowFlag(Qt::WindowStaysOnTopHint, on);
    }
    show();
}

bool TfmMain::topMost() const
{
    return windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

void TfmMain::miFileTopMostClick()
{
    // The action has already toggled its check mark.
    applyTopMost();
}

void TfmMain::miFileExitClick()
{
    m_exitChosen = true;
    close();
    m_exitChosen = false;
}

QString TfmMain::installedHelpFolder()
{
    return QStringLiteral(KELMORA_HELP_FROM_BIN);
}

QString TfmMain::helpFileFor(const QString &executablePath)
{
    const QDir exeDir = QFileInfo(executablePath).absoluteDir();
    const QString beside = exeDir.filePath(QStringLiteral("kelmora.html"));
    if (QFileInfo(beside).isFile())
        return beside;
    const QString installed = QDir::cleanPath(exeDir.filePath(installedHelpFolder() + QStringLiteral("/kelmora.html")));
    if (QFileInfo(installed).isFile())
        return installed;
    return beside;
}

QString TfmMain::helpFile() const
{
    return helpFileFor(m_executablePath);
}

void TfmMain::miHelpContentsClick()
{
    const QString file = helpFile();
    if (!QFileInfo(file).isFile()) {
        msgbox::information(QStringLiteral("ヘルプファイル %1 が見つかりません。").arg(file), {}, this);
        return;
    }
    openOrSay(QUrl::fromLocalFile(file),
              QStringLiteral("ヘルプファイル %1 を開けませんでした（開けるブラウザがありません）。").arg(file));
}

void TfmMain::setUrlOpener(std::function<bool(const QUrl &)> opener)
{
    m_openUrl = [opener = std::move(opener)](const QUrl &url, const std::function<void(bool)> &done) {
        done(opener(url));
    };
}

TfmMain::UrlOpener TfmMain::desktopOpener(QObject *owner)
{
    return [owner](const QUrl &url, std::function<void(bool)> done) {
        // xdg-open starts whatever the desktop opens the file with and says whether it could: a
        // start of it alone (what the desktop services report) says nothing when there is no browser
        // or file manager. It may stay as long as the program it started; its verdict comes then.
        const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        if (tool.isEmpty()) {
            done(QDesktopServices::openUrl(url));
            return;
        }
        auto *process = new QProcess(owner);
        process->setProgram(tool);
        process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString()});
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        QObject::connect(process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError e) {
            if (e != QProcess::FailedToStart)
                return;
            done(false);
            process->deleteLater();
        });
        QObject::connect(process, &QProcess::finished, process, [process, done](int code, QProcess::ExitStatus how) {
            done(how == QProcess::NormalExit && code == 0);
            process->deleteLater();
        });
        process->start();
    };
}

void TfmMain::openOrSay(const QUrl &url, const QString &failedText)
{
    QPointer<TfmMain> self(this);
    m_openUrl(url, [self, failedText](bool opened) {
        if (opened || !self)
            return;
        self->m_statusPanel->setText(failedText);
        self->startInfoClear();
    });
}

void TfmMain::FormClose()
{
    if (m_quitQuestion) {
        m_quitQuestion->raise();
        m_quitQuestion->activateWindow();
        return;
    }
    const QPointer<TfmMain> self(this);
    m_quitQuestion = msgbox::confirm(
        QStringLiteral("Kelmoraを終了しますか？"),
        [self](bool yes) {
            // An end of the run that closed the question has closed the window already.
            if (!self || !yes || self->m_finished)
                return;
            const QScopedValueRollback confirmed(self->m_quitConfirmed, true);
            self->close();
        },
        this);
}

// Every way of closing the window comes here. The close waits for nobody: it is refused, and the
// quit question's Yes closes the window again.
void TfmMain::closeEvent(QCloseEvent *event)
{
    if (m_endRequested || m_finished || m_quitConfirmed) {
        event->accept();
        return;
    }
    event->ignore();
    if (closeToTray())
        return;
    dispatch::run([this] { FormClose(); });
}

void TfmMain::endSession(const QString &why)
{
    // Also once finish() has begun: the box of a failed save must not hold the end up either.
    if (m_endRequested)
        return;
    m_endRequested = true;
    std::fprintf(stderr, "kelmora: ending (%s)\n", qPrintable(why));
    // Once the end has begun, the box of its failed save is all that can be open: it goes, and the
    // failure stays in the exit status.
    if (m_endBox)
        m_endBox->close();
    emit runEnding();
}

void TfmMain::watchRunEnd(Application &app, SessionEnd &signalSource)
{
    connect(&signalSource, &SessionEnd::endRequested, this, &TfmMain::endSession);
    // A Quit event also follows the window's own close after the quit question; then there is
    // nothing left to end.
    connect(&app, &Application::quitRequested, this, [this] {
        if (isVisible() || m_inTray || m_endBox)
            endSession(QStringLiteral("session"));
    });
}

void TfmMain::closeOpenDialogs()
{
    // Bounded: a close that opened something new in its place must not keep the end waiting.
    for (int i = 0; i < 16; ++i) {
        const QPointer<QWidget> modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        modal->close();
        if (modal && modal->isVisible())
            return;
    }
}

void TfmMain::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // What an open dialog or box was for is over; each ends as if closed by its close button (a
    // Connect dialog changes nothing, the Options dialog applies nothing it did not confirm).
    closeOpenDialogs();
    // Taken while the window is still shown, so the frame is known.
    m_endWindowNormal = !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
    m_endBounds = (windowState() & Qt::WindowMinimized) ? m_lastNormalBounds : outerBounds();
    hide();
    // An outside end must not wait for anyone to answer a box: the failure is named on stderr only.
    // Otherwise it is named there and shown in a box; the run ends with the failure status either
    // way, and an outside end that comes while the box is open closes it.
    const auto report = [](const QString &text) { std::fprintf(stderr, "kelmora: %s\n", qPrintable(text)); };
    const bool outside = m_endRequested;
    if (outside)
        dispatch::setReporter(report);
    const QPointer<TfmMain> self(this);
    m_endFailed = !dispatch::run([this] { FormDestroy(); },
                                 [&](const QString &message) {
                                     report(dispatch::errorBoxText(message));
                                     if (outside)
                                         return;
                                     m_endBox = dispatch::showError(message, [self] {
                                         if (self)
                                             self->endNow();
                                     });
                                 });
    // What the log's writer still holds is written and synced before the run ends.
    m_chatLog->stop();
    if (outside)
        dispatch::setReporter(nullptr);
    if (!m_endBox)
        endNow();
}

void TfmMain::endNow()
{
    if (m_ended)
        return;
    m_ended = true;
    emit ended();
}

void TfmMain::FormDestroy()
{
    if (!m_state.gProFile)
        return;
    CloseConnections(m_state.gServerMode, m_state.gServerIp);
    TProFile &p = *m_state.gProFile;
    if (m_endWindowNormal) {
        // Where a program cannot learn where its window is (Wayland), the stored place stays.
        if (windowing::knowsWindowPosition()) {
            p.Left = m_endBounds.x();
            p.Top = m_endBounds.y();
        }
        p.Width = m_endBounds.width();
        p.Height = m_endBounds.height();
    }
    storeRunSettings();
    p.Save();
    m_state.gProFile.reset();
}

// The window's bounds from stored values. Every position and size a screen can have is taken as it
// is; beyond what a window can be at all (a size past QWIDGETSIZE_MAX, a position further out than
// that), a value is clamped, so that no edge computed from them overflows.
QRect TfmMain::storedBounds(qint32 left, qint32 top, qint32 width, qint32 height)
{
    const auto position = [](qint32 v) { return qBound(-QWIDGETSIZE_MAX, v, QWIDGETSIZE_MAX); };
    const auto size = [](qint32 v) { return qBound(0, v, QWIDGETSIZE_MAX); };
    return QRect(position(left), position(top), size(width), size(height));
}

// Stored bounds are the outer frame. The frame's size is known only once the window manager has
// framed the window, so the client size is corrected then, once.
//
// The size is taken as stored, however small: the layout's minimum does not make the window
// larger, and the panes shrink, down to nothing. A window needs one pixel of client area to exist
// at all. A size larger than all screens together is made that large: a window's backing store
// is an image of its size, and one far beyond any screen would take gigabytes or never be made.
void TfmMain::setOuterBounds(const QRect &bounds)
{
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
    QRect screens;
    for (const QScreen *s : QGuiApplication::screens())
        screens |= s->geometry();
    const QRect shown(bounds.topLeft(), screens.isEmpty() ? bounds.size() : bounds.size().boundedTo(screens.size()));
    move(shown.topLeft());
    resize(shown.size().expandedTo(kLeastClientSize));
    m_pendingOuterBounds = shown;
    m_lastNormalBounds = shown;
}

QRect TfmMain::outerBounds() const
{
    return frameGeometry();
}

bool TfmMain::event(QEvent *e)
{
    const bool handled = QMainWindow::event(e);
    // The window's own paint comes first, its children's within the same update, and the update
    // is flushed to the screen before the event loop turns again: the zero timer runs after that.
    if (e->type() == QEvent::Paint && !m_painted && isVisible()) {
        m_painted = true;
        QTimer::singleShot(0, this, [this] {
            emit painted();
            startDesktopServices();
        });
    }
    if (e->type() == QEvent::Show)
        leftTray();
    if (e->type() == QEvent::WindowActivate)
        m_attentionAsked = false;
    switch (e->type()) {
    case QEvent::LocaleChange:
        // The user's date and time formats may have changed: timestamps follow them from now on.
        localeformats::reload();
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::WindowActivate:
    // A frame the program draws itself (Wayland) is known by the first paint, with no move,
    // resize or activation to follow where the window stays put and gets no keyboard.
    case QEvent::Paint:
        if (m_pendingOuterBounds && isVisible()) {
            const QSize extra = frameGeometry().size() - geometry().size();
            if (!extra.isEmpty()) {
                const QRect want = *m_pendingOuterBounds;
                m_pendingOuterBounds.reset();
                resize((want.size() - extra).expandedTo(kLeastClientSize));
                move(want.topLeft());
            }
        }
        if (isVisible() && windowState() == Qt::WindowNoState)
            m_lastNormalBounds = outerBounds();
        break;
    default: break;
    }
    return handled;
}

// Menu shortcuts win over the pane that has the focus: a pane would otherwise claim Ctrl+X
// (cut) and never let the menu see it.
bool TfmMain::eventFilter(QObject *watched, QEvent *e)
{
    if (e->type() == QEvent::ShortcutOverride) {
        const auto *ke = static_cast<QKeyEvent *>(e);
        const QKeySequence pressed(ke->keyCombination());
        for (QAction *a :
             {ui->miFileConnect, ui->miFileTopMost, ui->miFileOption, ui->miFileExit, ui->miHelpContents}) {
            if (!a->shortcut().isEmpty() && a->shortcut().matches(pressed) == QKeySequence::ExactMatch) {
                e->ignore();
                return true;
            }
        }
    }
    if ((watched == ui->mmIn || watched == ui->mmOut) && topMostKeyRefused(e))
        return true;
    if ((watched == ui->mmIn || watched == ui->mmOut) && paneKeyEvent(watched, e))
        return true;
    return QMainWindow::eventFilter(watched, e);
}

QString TfmMain::statusText() const
{
    return m_statusPanel->text();
}

void TfmMain::ShowStatus(const QByteArray &text)
{
    m_statusPanel->setText(sjis::toUnicode(text));
    startInfoClear();
}

void TfmMain::startInfoClear()
{
    if (!m_tmInfoClear.isActive())
        m_tmInfoClear.start();
}

void TfmMain::tmInfoClearTimer()
{
    m_tmInfoClear.stop();
    const sockets::ServerSocket &server = m_hub.server();
    if (m_state.gServerMode && server.Active())
        m_statusPanel->setText(QStringLiteral("Client接続数：") + QString::number(server.ActiveConnections()));
    else if (!m_state.gServerMode && !m_heldStatus.isEmpty())
        m_statusPanel->setText(sjis::toUnicode(m_heldStatus));
    else
        m_statusPanel->clear();
}

// Both roles report through the window: the hub's failures come to showHubFailure, the client's
// to its failure box (showClientFailure); a failure that comes while a failure box is already open
// is shown in the status line instead of in a further box on top of it.
void TfmMain::wireSockets()
{
    wireHub();
    wireClient();
}

void TfmMain::showFailureInStatus(const QString &text)
{
    // Shown once the failing event is done, so the failure is not at once replaced by the status
    // text of the connection it ended.
    QTimer::singleShot(0, this, [this, text] {
        m_statusPanel->setText(text);
        startInfoClear();
    });
}

bool TfmMain::userIsHere() const
{
    const QWindow *mine = windowHandle();
    if (!mine)
        return false;
    // A dialog's window is transient for the main window, a box's for the window it is modal to.
    for (const QWindow *w = QGuiApplication::focusWindow(); w; w = w->transientParent()) {
        if (w == mine)
            return true;
    }
    return false;
}

void TfmMain::noteArrival(const QByteArray &text)
{
    // The tray's count and the notification hear of every arrival while the user is elsewhere; the
    // attention request is asked once, for the first: the window stays marked until it is activated,
    // so the reads after it cost nothing there. Activating the window clears the mark, and the next
    // arrival while the user is elsewhere marks it again.
    // A line that names the user counts even while they are here, when the log is scrolled away
    // from it.
    if (userIsHere() && (m_mmOut->followsEnd() || !texts::mentions(text, m_state.gUserName)))
        return;
    m_presence->arrived(text, m_state.gProFile && m_state.gProFile->Notify);
    if (m_attentionAsked || !m_requestAttention)
        return;
    m_attentionAsked = true;
    m_requestAttention(this);
}

void TfmMain::setRoleCaption(const char *role, const QByteArray &address)
{
    setWindowTitle(QString::fromLatin1(role) + u'(' + sjis::toUnicode(address) + QStringLiteral(") - Kelmora"));
}
