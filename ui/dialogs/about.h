// The About box, TfmAbout: the program's name, version, rights notice, makers and contact address
// beside the application icon. It changes nothing; OK, Enter, Esc and the frame's close button
// all close it.
#pragma once

#include "ui/dialogs/dialogform.h"

#include <memory>

namespace Ui {
class TfmAbout;
}

class TfmAbout : public DialogForm {
    Q_OBJECT
public:
    explicit TfmAbout(QWidget *mainForm);
    ~TfmAbout() override;

    // Where users reach the makers.
    static const char *const kContactAddress;

private:
    void FormCreate();
    void btOkClick();

    std::unique_ptr<Ui::TfmAbout> ui;
};
