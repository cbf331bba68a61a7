// Main window, the conversation kept: every line the log pane takes goes to the chat log's writer,
// the log folder opened from the File menu, the log's faults in the status line, the find bar.
#include "core/chat/chatlog.h"
#include "desktop/dispatch.h"
#include "desktop/findbar.h"
#include "desktop/msgbox.h"
#include "ui/mainwindow.h"
#include "ui_main.h"

#include <QFileInfo>
#include <QLabel>
#include <QScopeGuard>

void TfmMain::setUpHistory()
{
    m_chatLog = std::make_unique<ChatLog>();
    // Shown once per fault, as any status text, and reset as they are.
    const auto showStatus = [this](const QString &text) {
        m_statusPanel->setText(text);
        startInfoClear();
    };
    connect(m_chatLog.get(), &ChatLog::failed, this, showStatus);
    connect(m_chatLog.get(), &ChatLog::limited, this, showStatus);
    m_mmOut->setAddObserver([this](const QByteArray &text) {
        if (!m_addNotLogged)
            m_chatLog->add(text, m_logSource);
    });
    m_findBar = new FindBar(ui->mmOut, this, ui->pnlOut);
    ui->pnlOutLayout->addWidget(m_findBar);
    m_findBar->setBeforeSearch([this] { m_mmOut->showPending(); });

    connect(ui->miFileLogFolder, &QAction::triggered, this,
            [this] { dispatch::run([this] { miFileLogFolderClick(); }); });
}

void TfmMain::applyLogSetting()
{
    if (!m_state.gProFile)
        return;
    m_chatLog->setEnabled(m_state.gProFile->SaveLog);
    m_chatLog->setLimits(ChatLog::limitsFor(*m_state.gProFile));
    if (m_state.gProFile->SaveLog && !m_chatLog->running())
        m_chatLog->start(ChatLog::folderFor(*m_state.gProFile));
}

void TfmMain::addToLogFrom(const QByteArray &text, const void *source)
{
    // The pane tells its observer while it adds.
    m_logSource = source;
    const auto reset = qScopeGuard([this] { m_logSource = nullptr; });
    m_mmOut->addBatched(text);
}

QString TfmMain::logFolder() const
{
    return m_state.gProFile ? ChatLog::folderFor(*m_state.gProFile) : QString();
}

void TfmMain::miFileLogFolderClick()
{
    const QString folder = logFolder();
    if (!QFileInfo(folder).isDir()) {
        msgbox::information(QStringLiteral("ログフォルダ %1 はまだありません。").arg(folder), {}, this);
        return;
    }
    openOrSay(
        QUrl::fromLocalFile(folder),
        QStringLiteral("ログフォルダ %1 を開けませんでした（開けるファイルマネージャがありません）。").arg(folder));
}
