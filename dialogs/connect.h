// The Connect dialog, TfmConnect: the chat name, whether this copy becomes the hub, and for a
// client the hub's address. It opens and closes no connection: it reports through the chat state.
//
// Contract with its caller: the dialog sets gCanceled when it is created; after its modal run
// gCanceled is false exactly when the user confirmed a valid entry, and gUserName, gServerMode
// and, for a client, gServerIp then hold the new choice (written in that order). A cancelled run
// changes none of them. Every way of closing ends the modal run alike (result Rejected); the
// caller goes by gCanceled alone. Texts are taken as the fields show them: nothing trimmed, no
// address checked. Both fields hold one line: a line break never enters them.
#pragma once

#include "app/chatstate.h"
#include "dialogs/dialogform.h"

#include <memory>

namespace Ui {
class TfmConnect;
}

class TfmConnect : public DialogForm {
    Q_OBJECT
public:
    TfmConnect(ChatState &state, QWidget *mainForm);
    ~TfmConnect() override;

private:
    void FormCreate();
    void btCancelClick();
    void btOkClick();
    void cbServerClick();

    ChatState &m_state;
    std::unique_ptr<Ui::TfmConnect> ui;
};
