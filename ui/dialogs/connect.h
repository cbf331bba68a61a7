// The Connect dialog, TfmConnect: the chat name, whether this copy becomes the hub, and for a
// client the hub's address. It opens and closes no connection: it reports through the chat state.
//
// Contract with its caller: the dialog sets gCanceled when it is created; once it has finished
// gCanceled is false exactly when the user confirmed a valid entry, and gUserName, gServerMode
// and, for a client, gServerIp and gServerPort then hold the new choice (written in that order).
// A cancelled dialog changes none of them. Every way of closing finishes it alike (result
// Rejected); the caller goes by gCanceled alone. Texts are taken as the fields show them: nothing
// trimmed; a client's address must read as IPv4 text. Both fields hold one line: a line break
// never enters them.
//
// Below the dialog's five controls, and after them in the tab order, a drop-down (候補) offers the
// hubs found on the LAN while the dialog is open and the hubs connected to last
// (dialogs/serverlist.h); Alt+Down or F4 in the address field opens it, as in a combo box.
// Choosing one fills the address. The address may name the hub's port, "address:port" (1 to
// 65535, decimal): gServerIp takes the address and gServerPort the port. Otherwise, when the
// address confirmed is still that of the hub chosen, gServerPort takes the port that came with it
// (0 for a hub on the user's Port); an address typed alone sets it to 0. gPort is never written.
// The field opens with gServerIp, and ":" gServerPort after it when that is set. The search runs from the dialog's
// opening.
#pragma once

#include "core/chat/chatstate.h"
#include "ui/dialogs/dialogform.h"

#include <memory>
#include <optional>

class ServerList;
namespace dnssd {
class Browser;
}
namespace Ui {
class TfmConnect;
}

class TfmConnect : public DialogForm {
    Q_OBJECT
public:
    TfmConnect(ChatState &state, QWidget *mainForm);
    ~TfmConnect() override;

    // The address field's text as the hub's address and port (0: none given); nothing when the
    // address does not read as IPv4 text or the port is not 1 to 65535 in decimal.
    struct HubAddress {
        QByteArray address;
        quint16 port = 0;
    };
    static std::optional<HubAddress> parseHubAddress(const QByteArray &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void btCancelClick();
    void btOkClick();
    void cbServerClick();
    void serverChosen(const QString &address, quint16 port);

    ChatState &m_state;
    dnssd::Browser *m_browser = nullptr;
    ServerList *m_serverList = nullptr;
    // The hub chosen from the list, as long as the address field still holds its address.
    QString m_chosenAddress;
    quint16 m_chosenPort = 0;
    std::unique_ptr<Ui::TfmConnect> ui;
};
