// The Options dialog, TfmOption: the hub's past-log replay (on or off, and how many lines), and
// whether the conversation is kept in files, with the folder they go to and a button to open it, and
// the desktop's part: notifications of new lines, and the close box hiding the window in the tray,
// and whether the hub announces itself on the LAN; the hub's part in who is in the room: the
// leave notice it relays for a member that ended without its own, the members line for a joiner;
// and the log pane's times column and text size.
//
// It edits OldLog, OldLogNum, SaveLog, Notify, CloseToTray, Announce, AutoReconnect, LeaveNotices,
// MembersLine, ShowTimes and LogTextSize of the settings profile in
// memory and nothing else, and only on a confirmed OK; every other way of closing leaves the
// profile as it was. The line count is read by the integer text rule and must be 0 or more,
// whether or not replay is ticked.
#pragma once

#include "ui/dialogs/dialogform.h"

#include <functional>
#include <memory>

class TProFile;
namespace Ui {
class TfmOption;
}

class TfmOption : public DialogForm {
    Q_OBJECT
public:
    TfmOption(TProFile &profile, QWidget *mainForm);
    ~TfmOption() override;

    // The log folder shown beside the check box, and what its button does (opening it).
    void setLogFolder(const QString &folder, std::function<void()> open);

private:
    void FormCreate();
    void btCancelClick();
    void btOkClick();
    void cbOldLogClick();

    TProFile &m_profile;
    std::function<void()> m_openLogFolder;
    std::unique_ptr<Ui::TfmOption> ui;
};
