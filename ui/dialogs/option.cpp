// Options dialog; see option.h.
#include "ui/dialogs/option.h"

#include "core/chat/profile.h"
#include "core/text/numtext.h"
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "desktop/msgbox.h"
#include "ui/dialogs/dialogform.h"
#include "ui_option.h"

#include <limits>

// Copies a settings profile into the controls while the dialog is built, and back into the profile
// when OK is confirmed. FormCreate does the first; btOkClick does the second, checking the count
// before its first write, so a refused entry leaves the whole profile untouched. The profile is
// held by reference and must outlive the dialog. The log folder's path and the action behind its
// button arrive separately, through setLogFolder.
TfmOption::TfmOption(TProFile &profile, QWidget *mainForm)
    : DialogForm(mainForm), m_profile(profile), ui(std::make_unique<Ui::TfmOption>())
{
    ui->setupUi(this);
    dialogform::prepare(this, QSize(329, 551));
    // The count shows whole whatever it holds, down to the smallest stored value.
    dialogform::fitValue(ui->edOldLogNum, QString::fromLatin1(numtext::intToStr(std::numeric_limits<qint32>::min())));
    ui->btOk->setDefault(true);
    setCancelButton(ui->btCancel);
    connect(ui->btOk, &QPushButton::clicked, this, [this] { dispatch::run([this] { btOkClick(); }); });
    connect(ui->btCancel, &QPushButton::clicked, this, [this] { dispatch::run([this] { btCancelClick(); }); });
    connect(ui->cbOldLog, &QCheckBox::clicked, this, [this] { dispatch::run([this] { cbOldLogClick(); }); });
    connect(ui->btLogFolder, &QPushButton::clicked, this, [this] {
        // Tested at each click, since setLogFolder can only run after construction; until it has
        // supplied an action, the button does nothing.
        if (m_openLogFolder)
            dispatch::run(m_openLogFolder);
    });
    dispatch::run([this] { FormCreate(); });
    ui->cbOldLog->setFocus();
}

TfmOption::~TfmOption() = default;

void TfmOption::FormCreate()
{
    CenterOnMainForm(this);
    ui->cbOldLog->setChecked(m_profile.OldLog);
    ui->edOldLogNum->setText(QString::fromLatin1(numtext::intToStr(m_profile.OldLogNum)));
    ui->cbSaveLog->setChecked(m_profile.SaveLog);
    ui->cbAnnounce->setChecked(m_profile.Announce);
    ui->cbNotify->setChecked(m_profile.Notify);
    ui->cbCloseToTray->setChecked(m_profile.CloseToTray);
    ui->cbAutoReconnect->setChecked(m_profile.AutoReconnect);
    ui->cbLeaveNotices->setChecked(m_profile.LeaveNotices);
    ui->cbMembersLine->setChecked(m_profile.MembersLine);
    ui->cbShowTimes->setChecked(m_profile.ShowTimes);
    // Zero or less goes in as 0; other sizes are brought into 6 to 48, so a stored 3 goes in as 6
    // and a stored 60 as 48.
    ui->spLogTextSize->setValue(m_profile.LogTextSize <= 0 ? 0 : qBound(6, m_profile.LogTextSize, 48));
    // setChecked emits no clicked signal, so the count field's enabled state and colour are
    // matched to the box here.
    cbOldLogClick();
}

void TfmOption::setLogFolder(const QString &folder, std::function<void()> open)
{
    ui->edLogFolder->setText(folder);
    // With the caret at the start, a path too long for the field shows its beginning; the tool tip
    // holds all of it.
    ui->edLogFolder->setCursorPosition(0);
    ui->edLogFolder->setToolTip(folder);
    m_openLogFolder = std::move(open);
}

void TfmOption::cbOldLogClick()
{
    // Ticking the box enables the count.
    const bool on = ui->cbOldLog->isChecked();
    ui->edOldLogNum->setEnabled(on);
    dialogform::setEditColour(ui->edOldLogNum, on);
}

void TfmOption::btOkClick()
{
    const std::optional<qint32> count = numtext::strToInt(sjis::fromUnicode(ui->edOldLogNum->text()));
    // Text that yields no number and a number below 0 end alike: the message appears and the
    // dialog stays open for another try.
    if (!count || *count < 0) {
        msgbox::information(QStringLiteral("送信行数に妥当性がありません。"), {}, this);
        return;
    }
    m_profile.OldLog = ui->cbOldLog->isChecked();
    m_profile.OldLogNum = *count;
    m_profile.SaveLog = ui->cbSaveLog->isChecked();
    m_profile.Announce = ui->cbAnnounce->isChecked();
    m_profile.Notify = ui->cbNotify->isChecked();
    m_profile.CloseToTray = ui->cbCloseToTray->isChecked();
    m_profile.AutoReconnect = ui->cbAutoReconnect->isChecked();
    m_profile.LeaveNotices = ui->cbLeaveNotices->isChecked();
    m_profile.MembersLine = ui->cbMembersLine->isChecked();
    m_profile.ShowTimes = ui->cbShowTimes->isChecked();
    // Below the smallest size: the window's size.
    m_profile.LogTextSize = ui->spLogTextSize->value() < 6 ? 0 : ui->spLogTextSize->value();
    close();
}

void TfmOption::btCancelClick()
{
    close();
}
