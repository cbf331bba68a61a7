// Main window, the conversation kept: every text the conversation takes goes to the chat log's writer,
// the log folder opened from the File menu, the log's faults in the status line, the find bar.
#include "core/chat/chatlog.h"
#include "desktop/dispatch.h"
#include "desktop/findbar.h"
#include "desktop/msgbox.h"
#include "ui/mainwindow.h"
#include "ui_main.h"

#include <QFileInfo>
#include <QLabel>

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
    // Everything the conversation takes, as it takes it (what its bound drops at once too), and
    // what it is told to keep in the file only.
    connect(&m_conversation, &Conversation::added, this, [this](const Conversation::Entry &entry) {
        if (entry.record != Conversation::Record::No)
            m_chatLog->add(entry.text, entry.source, entry.record == Conversation::Record::Replayed);
    });
    m_findBar = new FindBar(ui->mmOut, this, ui->pnlOut);
    ui->pnlOutLayout->addWidget(m_findBar);
    m_findBar->setBeforeSearch([this] { m_mmOut->showPending(); });

    connect(ui->miFileLogFolder, &QAction::triggered, this,
            [this] { dispatch::run([this] { miFileLogFolderClick(); }); });
}

void TfmMain::applyLogViewSetting()
{
    if (!m_state.gProFile)
        return;
    m_mmOut->setShowTimes(m_state.gProFile->ShowTimes);
    m_mmOut->setTextSize(m_state.gProFile->LogTextSize);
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
