// Main window, the conversation kept: every line the log pane takes goes to the chat log's writer,
// the log folder opened from the File menu, the log's faults in the status line, the find bar.
#include "app/chatlog.h"
#include "app/findbar.h"
#include "app/main.h"
#include "platform/dispatch.h"
#include "platform/msgbox.h"
#include "ui_main.h"

#include <QFileInfo>
#include <QLabel>

void TfmMain::setUpHistory()
{
    m_chatLog = std::make_unique<ChatLog>();
    // Shown once per fault, as any status text, and reset as they are.
    connect(m_chatLog.get(), &ChatLog::failed, this, [this](const QString &text) {
        m_statusPanel->setText(text);
        startInfoClear();
    });
    m_mmOut->setAddObserver([this](const QByteArray &text) { m_chatLog->add(text); });

    m_findBar = new FindBar(ui->mmOut, this, ui->pnlOut);
    ui->pnlOutLayout->addWidget(m_findBar);
    m_findBar->setBeforeSearch([this] { m_mmOut->showPending(); });

    connect(ui->miFileLogFolder, &QAction::triggered, this,
            [this] { dispatch::run([this] { miFileLogFolderClick(); }); });
}

void TfmMain::applyLogSetting()
{
    if (!state.gProFile)
        return;
    m_chatLog->setEnabled(state.gProFile->SaveLog);
    if (state.gProFile->SaveLog && !m_chatLog->running())
        m_chatLog->start(ChatLog::folderFor(*state.gProFile));
}

QString TfmMain::logFolder() const
{
    return state.gProFile ? ChatLog::folderFor(*state.gProFile) : QString();
}

void TfmMain::miFileLogFolderClick()
{
    const QString folder = logFolder();
    if (!QFileInfo(folder).isDir()) {
        msgbox::information(QStringLiteral("ログフォルダ %1 はまだありません。").arg(folder));
        return;
    }
    openOrSay(
        QUrl::fromLocalFile(folder),
        QStringLiteral("ログフォルダ %1 を開けませんでした（開けるファイルマネージャがありません）。").arg(folder));
}
