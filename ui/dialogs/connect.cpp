// Connect dialog; see connect.h.
#include "ui/dialogs/connect.h"

#include "core/chat/recentservers.h"
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "desktop/dnssd.h"
#include "desktop/msgbox.h"
#include "ui/dialogs/dialogform.h"
#include "ui/dialogs/serverlist.h"
#include "ui_connect.h"

#include <QKeyEvent>

#include <arpa/inet.h>

TfmConnect::TfmConnect(ChatState &state, QWidget *mainForm)
    : DialogForm(mainForm), m_state(state), ui(std::make_unique<Ui::TfmConnect>())
{
    ui->setupUi(this);
    dialogform::prepare(this, QSize(241, 195));
    // The address is typed in Latin letters and digits only: no input method.
    dialogform::disableInputMethod(ui->edIp);
    // A name or an address is one line: a line break in it would go out in every text.
    dialogform::keepOneLine(ui->edName);
    dialogform::keepOneLine(ui->edIp);
    ui->btOk->setDefault(true);
    setCancelButton(ui->btCancel);
    connect(ui->btOk, &QPushButton::clicked, this, [this] { dispatch::run([this] { btOkClick(); }); });
    connect(ui->btCancel, &QPushButton::clicked, this, [this] { dispatch::run([this] { btCancelClick(); }); });
    connect(ui->cbServer, &QCheckBox::clicked, this, [this] { dispatch::run([this] { cbServerClick(); }); });
    m_browser = new dnssd::Browser(ServerList::kServiceType, QDBusConnection::systemBus(), this);
    m_serverList =
        new ServerList(ui->cbFound, m_browser,
                       recentservers::parse(m_state.gProFile ? m_state.gProFile->RecentServers : QByteArray()), this);
    connect(m_serverList, &ServerList::chosen, this,
            [this](const QString &address, quint16 port) { dispatch::run([&] { serverChosen(address, port); }); });
    // Alt+Down and F4 in the address field open the list, as they would a combo box's.
    ui->edIp->installEventFilter(this);
    dispatch::run([this] { FormCreate(); });
    ui->edName->setFocus();
    // Results arrive while the dialog is open.
    m_browser->start();
}

TfmConnect::~TfmConnect() = default;

void TfmConnect::FormCreate()
{
    CenterOnMainForm(this);
    m_state.gCanceled = true;
    ui->edName->setText(sjis::toUnicode(m_state.gUserName));
    // A hub on a port of its own shows as it was typed, address:port.
    const QByteArray hub = m_state.gServerPort != 0 && !m_state.gServerIp.isEmpty()
                               ? m_state.gServerIp + ':' + QByteArray::number(m_state.gServerPort)
                               : m_state.gServerIp;
    ui->edIp->setText(sjis::toUnicode(hub));
    dialogform::setEditColour(ui->edIp, true);
}

void TfmConnect::cbServerClick()
{
    const bool hub = ui->cbServer->isChecked();
    ui->edIp->setEnabled(!hub);
    ui->cbFound->setEnabled(!hub);
    dialogform::setEditColour(ui->edIp, !hub);
}

void TfmConnect::serverChosen(const QString &address, quint16 port)
{
    ui->edIp->setText(address);
    m_chosenAddress = address;
    m_chosenPort = port;
}

bool TfmConnect::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->edIp && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool opens = (key->key() == Qt::Key_F4 && mods == Qt::NoModifier) ||
                           ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) && mods == Qt::AltModifier);
        if (opens && ui->cbFound->isEnabled()) {
            m_serverList->open();
            return true;
        }
    }
    return DialogForm::eventFilter(watched, event);
}

std::optional<TfmConnect::HubAddress> TfmConnect::parseHubAddress(const QByteArray &text)
{
    HubAddress result;
    result.address = text;
    const qsizetype colon = text.lastIndexOf(':');
    if (colon >= 0) {
        const QByteArray digits = text.mid(colon + 1);
        bool ok = !digits.isEmpty() && digits.size() <= 5 && digits.front() != '0';
        for (const char c : digits)
            ok = ok && c >= '0' && c <= '9';
        const int port = ok ? digits.toInt() : 0;
        if (port < 1 || port > 65535)
            return std::nullopt;
        result.address = text.first(colon);
        result.port = quint16(port);
    }
    in_addr readable{};
    if (result.address.isEmpty() || ::inet_aton(result.address.constData(), &readable) == 0)
        return std::nullopt;
    return result;
}

void TfmConnect::btOkClick()
{
    if (ui->edName->text().isEmpty()) {
        msgbox::information(QStringLiteral("なまえを入力して下さい。"), {}, this);
        return;
    }
    const bool hub = ui->cbServer->isChecked();
    if (!hub && ui->edIp->text().isEmpty()) {
        msgbox::information(QStringLiteral("サーバIPを入力して下さい。"), {}, this);
        return;
    }
    // The address is read as the connection reads it, and never looked up as a name: a text that
    // reading gives no address for ("localhost", "256.1.1.1") could only fail later, misleadingly.
    // It may name the hub's port after a ":" (192.168.1.5:2000).
    const QByteArray typed = sjis::fromUnicode(ui->edIp->text());
    const std::optional<HubAddress> address = hub ? std::optional<HubAddress>(HubAddress{}) : parseHubAddress(typed);
    if (!address) {
        msgbox::information(QStringLiteral("サーバIPが正しくありません。IPv4アドレス(例 "
                                           "192.168.1.5、ポートも選ぶときは 192.168.1.5:2000)を入力して下さい。"),
                            {}, this);
        return;
    }
    m_state.gCanceled = false;
    m_state.gUserName = sjis::fromUnicode(ui->edName->text());
    m_state.gServerMode = hub;
    if (!hub)
        m_state.gServerIp = address->address;
    // A port typed, or one that came with the hub chosen, is for this attempt and its
    // reconnections; an address alone goes to the user's Port. The hub role always listens on the
    // user's Port.
    if (!hub) {
        if (address->port != 0)
            m_state.gServerPort = address->port;
        else
            m_state.gServerPort = ui->edIp->text() == m_chosenAddress ? m_chosenPort : 0;
    }
    close();
}

void TfmConnect::btCancelClick()
{
    close();
}
