// The Connect and Options dialogs and the About box, driven through their real widgets: what they
// write, what they refuse, every way of closing them, their layout and their placement.
#include "core/chat/chatstate.h"
#include "core/chat/profile.h"
#include "core/text/sjis.h"
#include "helpers/modal.h"
#include "helpers/tempdir.h"
#include "helpers/widgets.h"
#include "ui/dialogs/about.h"
#include "ui/dialogs/connect.h"
#include "ui/dialogs/dialogform.h"
#include "ui/dialogs/option.h"
#include "ui/mainwindow.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QGroupBox>
#include <QInputMethodQueryEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

using widgets::child;
using widgets::typeInto;

namespace {

// Opens a dialog as the main window does (window-modal, without waiting) and waits, bounded, until
// it has finished.
bool openUntilFinished(QDialog &dialog, int timeoutMs = 10000)
{
    // The spy is connected before open(), so a finish that comes while the dialog is still opening
    // is counted too.
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.open();
    // open() returns at once, so modality and visibility can be checked here. A dialog that is not
    // window-modal or not visible fails without waiting for the timeout.
    if (dialog.windowModality() != Qt::WindowModal || !dialog.isVisible())
        return false;
    // qWaitFor runs the event loop, which is what lets the steps queued on a ModalAnswerer act on
    // the dialog. A dialog that nothing closes gives false after timeoutMs instead of hanging the
    // run.
    return QTest::qWaitFor([&] { return !finished.isEmpty(); }, timeoutMs);
}

// Reads the field's own palette in its present colour group, so the answer follows whether the
// field is enabled at the moment of the call.
QColor baseColour(QLineEdit *e)
{
    return e->palette().color(QPalette::Base);
}

// What an enabled field's background must equal. The Active group is named outright, so the
// expected colour does not depend on any widget's state.
QColor windowColour()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Base);
}

// What a disabled field's background must equal: the dialogs show a switched-off field in the
// colour of a button.
QColor buttonFace()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Button);
}

// The forms are drawn for text 15 pixels high: every designed length grows with the line height of
// the dialog's font, rounded to the nearest pixel.
double textScale(const QWidget *dialog)
{
    // A font 18 pixels high gives 18 / 15.0 = 1.2, so a designed width of 241 becomes
    // qRound(289.2) = 289. The divisor must stay a double, or the division would drop the
    // fraction.
    return QFontMetrics(dialog->font()).height() / 15.0;
}

// The geometry a designed rectangle has once the dialog's layout is scaled.
QRect scaledRect(QWidget *dialog, const QRect &designed)
{
    // Position and size are rounded one by one, not the right and bottom edges. With a factor of
    // 1.2, {88, 16, 121, 23} becomes {106, 19, 145, 28}. A layout that rounded its edges instead
    // could differ by a pixel.
    const double f = textScale(dialog);
    return QRect(qRound(designed.x() * f), qRound(designed.y() * f), qRound(designed.width() * f),
                 qRound(designed.height() * f));
}

// The widgets in the dialog's tab chain, from the first one that takes focus by Tab.
QStringList tabChain(QWidget *first, int n)
{
    // Gives n names, the first being the starting widget itself, which is taken without a check.
    // Asking for one more than the number of stops makes the last name the first again, which
    // shows that the chain closes.
    QStringList names;
    QWidget *w = first;
    for (int i = 0; i < n; ++i) {
        names.append(w->objectName());
        // The step is taken before the test, so the walk leaves the current widget even when that
        // is a stop. Labels and disabled widgets are passed over, so the result depends on which
        // boxes are ticked when it is called. The loop has no other end than finding a stop, so
        // the window needs at least one.
        do {
            w = w->nextInFocusChain();
            // A spin box's own edit is part of the box: the box is the stop.
        } while (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() ||
                 qobject_cast<QAbstractSpinBox *>(w->parentWidget()));
    }
    return names;
}

// The state a dialog starts from in these tests: a name, an address and the hub role, all known.
// Tests that cancel or are refused compare against these same values to show that nothing was
// written, so changing one here means changing the expectations too.
struct ChatFixture {
    ChatState st;
    ChatFixture()
    {
        // The state holds the name as Shift_JIS bytes, not as a QString, so comparisons with
        // gUserName convert their expected text the same way.
        st.gUserName = sjis::fromUnicode(QStringLiteral("太郎"));
        st.gServerIp = "10.0.0.7";
        st.gServerMode = true;
    }
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the slot of the same name, which then runs once for each row and reads its
// columns with QFETCH.
class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and before each row of a test with data, so a window moved by one of
    // them does not affect the next.
    void init();

    void connectLayout();
    void connectKeyboardMakesAHub();
    void connectListOpensFromTheAddress_data();
    void connectListOpensFromTheAddress();
    void connectConfirm_data();
    void connectConfirm();
    void hubAddressWithPort_data();
    void hubAddressWithPort();
    void connectWaysOfClosing_data();
    void connectWaysOfClosing();
    void connectRefusedThenCancelled();
    void connectHubBoxSwitchesAddress();

    void centerOnMainForm_data();
    void centerOnMainForm();
    void dialogsCentreOverTheirWindow();

    void optionLayoutAndValues();
    void optionDesktopRows();
    void optionLogViewRows();
    void optionLineCount_data();
    void optionLineCount();
    void optionBoxSenseAndRefusedDisabledCount();
    void optionWaysOfClosing_data();
    void optionWaysOfClosing();

    void aboutBox_data();
    void aboutBox();

    void oneLineFields_data();
    void oneLineFields();

private:
    // The parent of the dialogs. They are locals of the test functions and so are gone before
    // init() replaces this window; a dialog that outlived its test would be deleted together with
    // its parent.
    std::unique_ptr<QWidget> m_main;
};

void TestDialogs::init()
{
    // Assigning the new window destroys the one of the test before.
    m_main = std::make_unique<QWidget>();
    m_main->setGeometry(100, 80, 500, 350);
    m_main->show();
}

// Checks the dialog in two stages: geometry, texts and flags on the dialog as constructed, then
// focus and tab order once it is open, since those are settled by showing it.
void TestDialogs::connectLayout()
{
    ChatFixture f;
    TfmConnect d(f.st, m_main.get());
    QVERIFY(f.st.gCanceled); // set as soon as the dialog exists
    QCOMPARE(d.windowTitle(), QStringLiteral("接続"));
    const double s = textScale(&d);
    // The designed client area is 241 by 195. It goes through the same factor and rounding as the
    // controls, so the sum holds whatever font the machine has.
    QCOMPARE(d.size(), QSize(qRound(241 * s), qRound(195 * s)));
    QCOMPARE(d.minimumSize(), d.maximumSize()); // a fixed dialog frame
    QVERIFY(d.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!d.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

    // One row for each control: its object name, its rectangle in the design's units and the text
    // it must show when the dialog opens on the fixture's state.
    struct Item {
        const char *name;
        QRect designed;
        QString text;
    };
    const Item items[] = {
        {"Label2", {16, 16, 41, 15}, QStringLiteral("なまえ")},
        {"edName", {88, 16, 121, 23}, QStringLiteral("太郎")},
        {"Label1", {16, 48, 57, 15}, QStringLiteral("サーバIP")},
        {"edIp", {88, 48, 121, 23}, QStringLiteral("10.0.0.7")},
        {"cbServer", {88, 88, 129, 17}, QStringLiteral("サーバになる")},
        {"btOk", {16, 128, 97, 25}, QStringLiteral("接続")},
        {"btCancel", {128, 128, 97, 25}, QStringLiteral("キャンセル")},
        // The list of hubs lies below the dialog's own controls.
        {"Label3", {16, 168, 57, 15}, QStringLiteral("候補")},
        {"cbFound", {88, 164, 137, 23}, QString()},
    };
    for (const Item &it : items) {
        QWidget *w = child<QWidget>(&d, it.name);
        // geometry() is relative to the parent widget, so these rectangles hold for controls
        // placed directly on the dialog.
        QCOMPARE(w->geometry(), scaledRect(&d, it.designed));
        // Stays null for a widget that is none of the three kinds below. That is the case for
        // cbFound, a combo box, whose row therefore expects QString().
        QString text;
        if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            text = e->text();
        else if (auto *b = qobject_cast<QAbstractButton *>(w))
            text = b->text();
        QCOMPARE(text, it.text);
    }

    auto *edIp = child<QLineEdit>(&d, "edIp");
    // Two separate things keep composed text out of the address: the attribute that switches the
    // input method off, and the hint that asks for Latin letters. The query below then checks what
    // an input method is really told.
    QVERIFY(!edIp->testAttribute(Qt::WA_InputMethodEnabled));
    QVERIFY(edIp->inputMethodHints().testFlag(Qt::ImhLatinOnly));
    // What an input method asks before it composes: no for the address, yes for the name (a
    // line edit alone would say yes to both).
    for (const auto &[name, accepts] : {std::pair{"edIp", false}, std::pair{"edName", true}}) {
        // One event carries both questions. sendEvent delivers it directly and the field writes
        // its answers into it, so they can be read on the next lines.
        QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImHints);
        QCoreApplication::sendEvent(child<QLineEdit>(&d, name), &query);
        QCOMPARE(query.value(Qt::ImEnabled).toBool(), accepts);
        // Masked to the one hint under test, so other hints a field may carry do not matter: 0 is
        // wanted for the name, the flag itself for the address.
        QCOMPARE(query.value(Qt::ImHints).toInt() & Qt::ImhLatinOnly, accepts ? 0 : int(Qt::ImhLatinOnly));
    }
    QVERIFY(edIp->isEnabled());
    // Compared through the palette because the hub box changes this colour;
    // connectHubBoxSwitchesAddress follows the change.
    QCOMPARE(baseColour(edIp), windowColour());
    // The box opens unticked whatever the current role.
    QVERIFY(!child<QCheckBox>(&d, "cbServer")->isChecked());
    // The default button is the one that Enter presses from a field, which the "enter" rows of
    // connectConfirm rely on.
    QVERIFY(child<QPushButton>(&d, "btOk")->isDefault());
    QVERIFY(!child<QPushButton>(&d, "btCancel")->isDefault());

    // The step must be queued before the dialog opens. It runs while openUntilFinished() waits,
    // reads what can be seen only in an open dialog, and clicks Cancel so that the wait ends.
    ModalAnswerer a;
    // Filled in by the step and checked afterwards. The pointer stays valid once the dialog has
    // closed, because d and its children live until the end of the function.
    QWidget *focused = nullptr;
    QStringList chain;
    a.custom([&](QWidget *w) {
        focused = w->focusWidget();
        // Six stops and one more: the seventh name must be edName again.
        chain = tabChain(child<QWidget>(w, "edName"), 7);
        child<QPushButton>(w, "btCancel")->click();
    });
    QVERIFY(openUntilFinished(d));
    QVERIFY(a.waitDone());
    QVERIFY(focused);
    QCOMPARE(focused->objectName(), QStringLiteral("edName"));
    QCOMPARE(chain, (QStringList{"edName", "edIp", "cbServer", "btOk", "btCancel", "cbFound", "edName"}));
}

// As a user types it, each key going to whatever has the focus: the name, Tab, Tab, Space, Enter
// makes this copy the hub.
void TestDialogs::connectKeyboardMakesAHub()
{
    TempExe exe;
    TfmMain w(exe.exe);
    w.start();
    // Set before the dialog opens, so that the hub made below starts from port 0 and not from a
    // fixed one.
    w.chatState().gPort = 0;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    ModalAnswerer a;
    // Kept for a check after the dialog has closed. QCOMPARE leaves just the function it stands
    // in, so inside the step it would end the lambda and leave the dialog open.
    QString focusedAfterTabs;
    a.custom([&](QWidget *d) {
        // Looks up the focus widget anew for each key, so a Tab really decides where the next key
        // goes. Sending the keys to a named child would hide a wrong tab order.
        const auto key = [](Qt::Key k) { QTest::keyClick(QApplication::focusWidget(), k); };
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("hanako"));
        key(Qt::Key_Tab);
        key(Qt::Key_Tab);
        focusedAfterTabs = QApplication::focusWidget()->objectName();
        // Space toggles the focused hub box and Return then confirms. This also shows that Return
        // on the box presses the default button.
        key(Qt::Key_Space);
        key(Qt::Key_Return);
        // Keys that did not confirm it leave it open: closed here, so that the test goes on.
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        if (d->isVisible())
            d->close();
    });
    // Sent once the step is queued. The shortcut opens the Connect dialog, which the recorded
    // caption confirms further down.
    QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);
    QVERIFY(a.waitDone());
    QCOMPARE(a.record(0).caption, QStringLiteral("接続"));
    QCOMPARE(focusedAfterTabs, QStringLiteral("cbServer"));
    QVERIFY(!w.chatState().gCanceled);
    QVERIFY(w.chatState().gServerMode);
    QCOMPARE(w.chatState().gUserName, QByteArray("hanako"));
    // The hub may come up after the dialog has closed, so its state is polled for up to two
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(w.hub().server().Active(), 2000);
    QVERIFY(w.windowTitle().startsWith(QStringLiteral("Server(")));
    w.finish();
}

// The list of hubs opens from the address field as a combo box's would; a choice made with the
// keys fills the field and puts the focus back in it. Other keys, and a disabled list, open nothing.
void TestDialogs::connectListOpensFromTheAddress_data()
{
    // Key and modifiers travel as plain ints, which need no metatype of their own, and are cast
    // back where the key is sent.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<bool>("hub"); // the hub box ticked first
    QTest::addColumn<bool>("opens");
    QTest::newRow("Alt+Down") << int(Qt::Key_Down) << int(Qt::AltModifier) << false << true;
    QTest::newRow("F4") << int(Qt::Key_F4) << int(Qt::NoModifier) << false << true;
    QTest::newRow("Alt+Up") << int(Qt::Key_Up) << int(Qt::AltModifier) << false << true;
    // The arrow opens the list just together with Alt; alone it must leave both the list and the
    // address as they are.
    QTest::newRow("Down alone") << int(Qt::Key_Down) << int(Qt::NoModifier) << false << false;
    // F4 counts without modifiers, so a shortcut built on it does not open the list by accident.
    QTest::newRow("Ctrl+F4") << int(Qt::Key_F4) << int(Qt::ControlModifier) << false << false;
    QTest::newRow("F4 with the hub box ticked") << int(Qt::Key_F4) << int(Qt::NoModifier) << true << false;
}

void TestDialogs::connectListOpensFromTheAddress()
{
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(bool, hub);
    QFETCH(bool, opens);
    TempExe exe;
    ChatFixture f;
    f.st.gProFile = std::make_unique<TProFile>(exe.exe);
    // Entries are separated by commas, and one with its own port carries it after a colon. The
    // second entry is the one chosen below, so that both address and port can be followed into the
    // state.
    f.st.gProFile->RecentServers = "10.0.0.5,10.0.0.6:31201";
    TfmConnect d(f.st, m_main.get());
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    auto *box = child<QComboBox>(&d, "cbFound");
    auto *edIp = child<QLineEdit>(&d, "edIp");
    // Ticking the box disables the list along with the address field. The field is enabled again
    // below so that the key reaches it, and the list must still refuse to open.
    if (hub)
        QTest::mouseClick(child<QCheckBox>(&d, "cbServer"), Qt::LeftButton);
    edIp->setEnabled(true); // a disabled field takes no keys at all; the list's own state counts
    edIp->setFocus();
    QTest::keyClick(edIp, Qt::Key(key), Qt::KeyboardModifiers(mods));
    // The list opens within the key's handling or not at all.
    QCOMPARE(box->view()->isVisible(), opens);
    if (!opens) {
        // A key that opens nothing must not change the address either.
        QCOMPARE(edIp->text(), QStringLiteral("10.0.0.7"));
        return;
    }
    // Open, the keys go to the list; the last line is the recent hub on another port.
    QAbstractItemView *view = box->view();
    QCOMPARE(QApplication::focusWidget(), view);
    // Nothing is taken before the user picks: Down goes to the first line that can be chosen
    // (after the line that says why there is no search, and the separator).
    QVERIFY(!view->currentIndex().isValid());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    // Rows count from 0: the explaining line is row 0, the separator row 1, so the first hub is
    // row 2.
    QCOMPARE(view->currentIndex().row(), 2);
    // End goes to the last line, the second recent hub, and Return takes it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // The popup may go away after the key has been handled, so this is polled, unlike the opening.
    QTRY_VERIFY_WITH_TIMEOUT(!view->isVisible(), 2000);
    // The field gets the address alone. The port that belongs to the choice is not shown here but
    // must still arrive in gServerPort when OK is pressed, as checked below.
    QCOMPARE(edIp->text(), QStringLiteral("10.0.0.6"));
    QCOMPARE(QApplication::focusWidget(), edIp);
    child<QPushButton>(&d, "btOk")->click();
    QCOMPARE(f.st.gServerIp, QByteArray("10.0.0.6"));
    QCOMPARE(f.st.gServerPort, quint16(31201));
    QCOMPARE(f.st.gPort, 0);
}

// Each row is one first attempt at OK. Rows with an empty refusal must be accepted at once; the
// others must show that box and are then completed by the test.
void TestDialogs::connectConfirm_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("hub");
    // "enter" presses Return in the name field and "enter-on-box" presses it on the hub box. Any
    // other value clicks the OK button.
    QTest::addColumn<QString>("confirmBy");
    QTest::addColumn<QString>("refusal"); // the box shown for the first OK, if any
    QTest::addColumn<QByteArray>("wantIp");

    const QString none;
    QTest::newRow("client") << "花子"
                            << "192.168.1.20" << false << "button:接続" << none << QByteArray("192.168.1.20");
    QTest::newRow("client by Enter in the name field")
        << "花子"
        << "127.0.0.1" << false << "enter" << none << QByteArray("127.0.0.1");
    QTest::newRow("client by Enter on the hub box")
        << "花子"
        << "127.0.0.2" << false << "enter-on-box" << none << QByteArray("127.0.0.2");
    // Nothing is trimmed: the blanks around the name and the one after the address are stored as
    // they stand. A blank before the address is another matter and is refused in a row further
    // down.
    QTest::newRow("texts taken as typed") << " 花子 "
                                          << "10.1.2.3 " << false << "button:接続" << none << QByteArray("10.1.2.3 ");
    // The name is tested for being empty, not for being blank.
    QTest::newRow("a single blank is a name") << " "
                                              << "10.1.1.1" << false << "button:接続" << none << QByteArray("10.1.1.1");
    QTest::newRow("hub, the address field is not stored")
        << "花子"
        << "1.2.3.4" << true << "button:接続" << none << QByteArray("10.0.0.7");
    // With the hub box ticked the address is not asked for, so an empty one is no reason to
    // refuse.
    QTest::newRow("hub with an empty address") << "花子"
                                               << "" << true << "enter" << none << QByteArray("10.0.0.7");
    QTest::newRow("empty name") << ""
                                << "1.2.3.4" << false << "button:接続"
                                << "なまえを入力して下さい。" << QByteArray("1.2.3.4");
    QTest::newRow("empty name as hub") << ""
                                       << "" << true << "button:接続"
                                       << "なまえを入力して下さい。" << QByteArray("10.0.0.7");
    // After a refusal the test types a name (花子) and, for a client, the address 10.9.8.7.
    QTest::newRow("both empty: only the name is asked for") << ""
                                                            << "" << false << "button:接続"
                                                            << "なまえを入力して下さい。" << QByteArray("10.9.8.7");
    QTest::newRow("client without an address") << "花子"
                                               << "" << false << "enter"
                                               << "サーバIPを入力して下さい。" << QByteArray("10.9.8.7");
    // Read as the connection reads it: a name is never looked up, and no part may pass 255.
    const QString unreadable = QStringLiteral("サーバIPが正しくありません。IPv4アドレス(例 "
                                              "192.168.1.5、ポートも選ぶときは 192.168.1.5:2000)を入力して下さい。");
    QTest::newRow("a host name") << "花子"
                                 << "localhost" << false << "button:接続" << unreadable << QByteArray("10.9.8.7");
    // 255 is the highest value of one part of an IPv4 address, so 256 is the first that must fail.
    QTest::newRow("a part past 255") << "花子"
                                     << "256.1.1.1" << false << "enter" << unreadable << QByteArray("10.9.8.7");
    QTest::newRow("a leading blank") << "花子"
                                     << " 10.1.1.1" << false << "enter" << unreadable << QByteArray("10.9.8.7");
    // A port may follow the address; the address alone is the hub's IP.
    QTest::newRow("with a port") << "花子"
                                 << "192.168.1.5:2000" << false << "enter" << none << QByteArray("192.168.1.5");
    // 65535 is the highest port, so this is the first that must fail. The whole entry is refused,
    // not just its port.
    QTest::newRow("a port past 65535") << "花子"
                                       << "10.1.1.1:65536" << false << "enter" << unreadable << QByteArray("10.9.8.7");
}

// Rows for the parser on its own. Those marked valid are typed into the dialog as well.
void TestDialogs::hubAddressWithPort_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("port");
    // Port 0 in the result means that none was typed, which is how the callers can tell this row
    // from the next.
    QTest::newRow("address alone") << QByteArray("192.168.1.5") << true << QByteArray("192.168.1.5") << 0;
    QTest::newRow("address and port") << QByteArray("127.0.0.1:2000") << true << QByteArray("127.0.0.1") << 2000;
    QTest::newRow("highest port") << QByteArray("10.0.0.1:65535") << true << QByteArray("10.0.0.1") << 65535;
    // A typed 0 must fail: accepted, it would give the same result as an address without a port.
    QTest::newRow("port 0") << QByteArray("10.0.0.1:0") << false << QByteArray() << 0;
    QTest::newRow("past 65535") << QByteArray("10.0.0.1:65536") << false << QByteArray() << 0;
    // 02000 is refused and not read as 2000, so a port has just one spelling.
    QTest::newRow("a leading zero") << QByteArray("10.0.0.1:02000") << false << QByteArray() << 0;
    QTest::newRow("no digits") << QByteArray("10.0.0.1:") << false << QByteArray() << 0;
    // The port must consist of digits; a number reader that accepts a sign would let this one
    // through.
    QTest::newRow("a sign") << QByteArray("10.0.0.1:+20") << false << QByteArray() << 0;
    QTest::newRow("a name and a port") << QByteArray("localhost:2000") << false << QByteArray() << 0;
    QTest::newRow("a port alone") << QByteArray(":2000") << false << QByteArray() << 0;
}

// Works in two parts: the parser alone for all rows, then, for the valid ones, two runs of the
// dialog that share one state. The first run stores the address and the second shows what was
// stored.
void TestDialogs::hubAddressWithPort()
{
    QFETCH(QByteArray, typed);
    QFETCH(bool, valid);
    QFETCH(QByteArray, address);
    QFETCH(int, port);
    const std::optional<TfmConnect::HubAddress> got = TfmConnect::parseHubAddress(typed);
    // Compares whether there is a value at all. The rows that are refused end here, as there is
    // nothing to type into the dialog.
    QCOMPARE(bool(got), valid);
    if (!got)
        return;
    QCOMPARE(got->address, address);
    QCOMPARE(int(got->port), port);

    // Confirmed in the dialog: the port is the attempt's; the dialog opens with it again.
    ChatFixture f;
    // Starts from a port left by an earlier attempt. In the "address alone" row the OK must set it
    // back to 0, or the next connection would go to 31201.
    f.st.gServerPort = 31201;
    // Opens a new dialog on the shared state, fills in a name, confirms, and returns the address
    // field as it stood on opening. An empty ip leaves the field as the dialog filled it.
    auto run = [&](const QString &ip) {
        TfmConnect d(f.st, m_main.get());
        ModalAnswerer a;
        QString shown;
        a.custom([&](QWidget *w) {
            // Read before anything is typed, since this is the text that the dialog put there from
            // the state.
            shown = child<QLineEdit>(w, "edIp")->text();
            typeInto(child<QLineEdit>(w, "edName"), QStringLiteral("花子"));
            if (!ip.isEmpty())
                typeInto(child<QLineEdit>(w, "edIp"), ip);
            child<QPushButton>(w, "btOk")->click();
        });
        // Nothing is returned if the dialog did not finish, so the comparison with a non-empty
        // text below fails.
        if (!openUntilFinished(d) || !a.waitDone())
            return QString();
        return shown;
    };
    run(QString::fromLatin1(typed));
    // The constructor sets gCanceled, so finding it cleared shows that the OK was accepted.
    QVERIFY(!f.st.gCanceled);
    QCOMPARE(f.st.gServerIp, address);
    QCOMPARE(int(f.st.gServerPort), port);
    QCOMPARE(f.st.gPort, 0);
    // The second run types no address, so it shows and confirms what the first one stored.
    const QString reopened = run(QString());
    QCOMPARE(reopened, port ? QString::fromLatin1(typed) : QString::fromLatin1(address));
}

// A refused OK keeps the dialog open with the entries as typed; the test then fills in what was
// missing and confirms again, so both the refusal and the writes of a confirmed OK are checked.
void TestDialogs::connectConfirm()
{
    // The first step enters the row's values and confirms. For a refused row two more steps
    // follow: Enter on the message box, then a second look at the dialog, which completes the
    // entries and confirms.
    QFETCH(QString, name);
    QFETCH(QString, ip);
    QFETCH(bool, hub);
    QFETCH(QString, confirmBy);
    QFETCH(QString, refusal);
    QFETCH(const QByteArray, wantIp);

    ChatFixture f;
    // Starts with the opposite of the role wanted, so the comparison at the end passes just when
    // the OK has written it.
    f.st.gServerMode = !hub;
    TfmConnect d(f.st, m_main.get());
    ModalAnswerer a;
    // Set inside a step and checked after the wait, because a failing check inside the lambda
    // would leave the dialog open.
    bool globalsUntouched = true;
    QString nameAfterRefusal, ipAfterRefusal;
    a.custom([&](QWidget *w) {
        // The address is typed before the hub box is ticked, since ticking it disables the field.
        // The hub rows thus confirm with an address present that must not be stored.
        typeInto(child<QLineEdit>(w, "edIp"), ip);
        if (hub)
            QTest::mouseClick(child<QCheckBox>(w, "cbServer"), Qt::LeftButton);
        typeInto(child<QLineEdit>(w, "edName"), name);
        if (confirmBy == QLatin1String("enter")) {
            QTest::keyClick(child<QLineEdit>(w, "edName"), Qt::Key_Return);
        } else if (confirmBy == QLatin1String("enter-on-box")) {
            child<QCheckBox>(w, "cbServer")->setFocus();
            // Return on a check box must confirm the dialog and not toggle the box: this row
            // expects the client role, so a toggle would show up in gServerMode.
            QTest::keyClick(child<QCheckBox>(w, "cbServer"), Qt::Key_Return);
        } else {
            child<QPushButton>(w, "btOk")->click();
        }
    });
    // Captured by reference: the second attempt may replace them, and the checks at the end use
    // what was entered last.
    QString finalName = name, finalIp = ip;
    if (!refusal.isEmpty()) {
        // Queued second because the message box is the next window to appear after the first OK.
        // Steps and records share this order, so the box is record 1.
        a.answer("enter");
        a.custom([&](QWidget *w) {
            // Taken after the refusal and before the second attempt: all four values must still be
            // the ones from before the dialog opened, with gCanceled as the constructor set it.
            globalsUntouched = f.st.gCanceled && f.st.gServerMode == !hub && f.st.gServerIp == "10.0.0.7" &&
                               f.st.gUserName == sjis::fromUnicode(QStringLiteral("太郎"));
            nameAfterRefusal = child<QLineEdit>(w, "edName")->text();
            ipAfterRefusal = child<QLineEdit>(w, "edIp")->text();
            if (name.isEmpty())
                finalName = QStringLiteral("花子");
            // The two refusals about the address are told apart by their text: an empty field is
            // seen from ip, an unreadable one from the start of the message.
            if (!hub && (ip.isEmpty() || refusal.startsWith(QStringLiteral("サーバIPが正しく"))))
                finalIp = QStringLiteral("10.9.8.7");
            typeInto(child<QLineEdit>(w, "edName"), finalName);
            if (!hub)
                typeInto(child<QLineEdit>(w, "edIp"), finalIp);
            child<QPushButton>(w, "btOk")->click();
        });
    }
    QVERIFY(openUntilFinished(d));
    QVERIFY(a.waitDone());
    if (!refusal.isEmpty()) {
        QCOMPARE(a.record(1).caption, QStringLiteral("情報"));
        QCOMPARE(a.record(1).text, refusal);
        QVERIFY(globalsUntouched);
        // The refused entries are still in the fields, so a user can correct them instead of
        // typing them again.
        QCOMPARE(nameAfterRefusal, name);
        QCOMPARE(ipAfterRefusal, ip);
    }
    QVERIFY(!f.st.gCanceled);
    QCOMPARE(f.st.gUserName, sjis::fromUnicode(finalName));
    QCOMPARE(f.st.gServerMode, hub);
    QCOMPARE(f.st.gServerIp, wantIp);
    QVERIFY(d.isHidden());
    // The result is Rejected even after a confirmed OK. Callers have to look at gCanceled, which
    // is the same for every way of closing that stores nothing.
    QCOMPARE(d.result(), int(QDialog::Rejected));
}

void TestDialogs::connectWaysOfClosing_data()
{
    // The first three values are actions that ModalAnswerer::perform understands. The last two are
    // handled in the test itself, because they need the focus moved or stand for a request from
    // the window manager.
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel button") << "button:キャンセル";
    QTest::newRow("Esc") << "esc";
    QTest::newRow("frame's close button") << "close";
    QTest::newRow("Enter on the focused Cancel button") << "enter-on-cancel";
    QTest::newRow("Alt+F4") << "alt-f4";
}

void TestDialogs::connectWaysOfClosing()
{
    QFETCH(QString, how);
    ChatFixture f;
    TfmConnect d(f.st, m_main.get());
    ModalAnswerer a;
    a.custom([&](QWidget *w) {
        // Name and address are changed to values other than the fixture's, so a way of closing
        // that stored them would be noticed.
        typeInto(child<QLineEdit>(w, "edName"), QStringLiteral("次郎"));
        typeInto(child<QLineEdit>(w, "edIp"), QStringLiteral("1.1.1.1"));
        QTest::mouseClick(child<QCheckBox>(w, "cbServer"), Qt::LeftButton);
        // The focus goes back to the name field, so that Esc is tried from where a user would be
        // typing.
        child<QLineEdit>(w, "edName")->setFocus();
        if (how == QLatin1String("enter-on-cancel")) {
            // Enter must press the button that has the focus. If the default button took it here,
            // the entries would be stored and the dialog confirmed.
            child<QPushButton>(w, "btCancel")->setFocus();
            ModalAnswerer::perform(w, QStringLiteral("enter"));
        } else if (how == QLatin1String("alt-f4")) {
            // The window manager turns Alt+F4 into a close request.
            w->close();
        } else {
            ModalAnswerer::perform(w, how);
        }
    });
    QVERIFY(openUntilFinished(d));
    QVERIFY(a.waitDone());
    QVERIFY(d.isHidden());
    QVERIFY(f.st.gCanceled);
    QCOMPARE(f.st.gUserName, sjis::fromUnicode(QStringLiteral("太郎")));
    QCOMPARE(f.st.gServerIp, QByteArray("10.0.0.7"));
    QVERIFY(f.st.gServerMode);
    QCOMPARE(d.result(), int(QDialog::Rejected));
}

// A refused OK followed by Esc must leave the state as if OK had not been pressed: three windows
// in a row, namely the dialog, the message box and the dialog again.
void TestDialogs::connectRefusedThenCancelled()
{
    ChatFixture f;
    TfmConnect d(f.st, m_main.get());
    ModalAnswerer a;
    a.custom([](QWidget *w) {
        typeInto(child<QLineEdit>(w, "edName"), QString());
        typeInto(child<QLineEdit>(w, "edIp"), QStringLiteral("1.2.3.4"));
        child<QPushButton>(w, "btOk")->click();
    });
    // Closes the message box; the Esc queued next is meant for the dialog beneath it.
    a.answer("enter");
    a.answer("esc");
    QVERIFY(openUntilFinished(d));
    QVERIFY(a.waitDone());
    QCOMPARE(a.record(1).text, QStringLiteral("なまえを入力して下さい。"));
    // The third record shows that the dialog was still there after the refusal.
    QVERIFY(a.record(2).seen);
    // Still set from the constructor, since a refused OK must not clear it.
    QVERIFY(f.st.gCanceled);
    QCOMPARE(f.st.gUserName, sjis::fromUnicode(QStringLiteral("太郎")));
    QCOMPARE(f.st.gServerIp, QByteArray("10.0.0.7"));
    QVERIFY(f.st.gServerMode);
}

// Goes through on, off and on again, so that state left over from the first switch would show in
// the second.
void TestDialogs::connectHubBoxSwitchesAddress()
{
    ChatFixture f;
    TfmConnect d(f.st, m_main.get());
    d.show();
    auto *box = child<QCheckBox>(&d, "cbServer");
    auto *edIp = child<QLineEdit>(&d, "edIp");
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(box->isChecked());
    QVERIFY(!edIp->isEnabled());
    QVERIFY(!child<QWidget>(&d, "cbFound")->isEnabled());
    QCOMPARE(baseColour(edIp), buttonFace());
    // The field is disabled but not emptied, so unticking the box gives the typed address back.
    QCOMPARE(edIp->text(), QStringLiteral("10.0.0.7"));
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!box->isChecked());
    QVERIFY(edIp->isEnabled());
    QCOMPARE(baseColour(edIp), windowColour());
    QCOMPARE(edIp->text(), QStringLiteral("10.0.0.7"));
    // Enabling the field again must not turn the input method back on.
    QVERIFY(!edIp->testAttribute(Qt::WA_InputMethodEnabled));
    // Space on the focused box works as a click.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    QVERIFY(!edIp->isEnabled());
    d.close();
}

// The place wanted is, for each axis, the window's position plus half its size minus half the
// dialog's, then moved to fit a screen of 1920 by 1080. The sums are written out in the rows.
void TestDialogs::centerOnMainForm_data()
{
    QTest::addColumn<QRect>("mainFrame");
    QTest::addColumn<QSize>("dialog");
    QTest::addColumn<QPoint>("want");
    const QSize d(251, 190);
    // Halves drop their remainder: 500/2 - 251/2 = 250 - 125.
    QTest::newRow("centred") << QRect(100, 80, 500, 350) << d << QPoint(100 + 250 - 125, 80 + 175 - 95);
    // Halving after the subtraction would differ: 501/2 - 3/2 is 250 - 1 = 249 and 351/2 - 5/2 is
    // 175 - 2 = 173, and each half is cut before it is subtracted.
    QTest::newRow("odd sizes round each half down") << QRect(0, 0, 501, 351) << QSize(3, 5) << QPoint(250 - 1, 175 - 2);
    // Unclamped, x would be -400 + 250 - 125 = -275, so the dialog is moved to the left edge while
    // y keeps its centred value.
    QTest::newRow("left of the screen") << QRect(-400, 10, 500, 350) << d << QPoint(0, 10 + 175 - 95);
    QTest::newRow("above the screen") << QRect(10, -300, 500, 350) << d << QPoint(10 + 250 - 125, 0);
    // Unclamped, x would be 1700 + 250 - 125 = 1825 and the right edge 2076, past 1920. The dialog
    // is moved left until it ends at the edge, at 1669.
    QTest::newRow("near the right edge") << QRect(1700, 80, 500, 350) << d << QPoint(1920 - 251, 80 + 175 - 95);
    // Here y would be 1000 + 175 - 95 = 1080, wholly below the screen; it becomes 1080 - 190 =
    // 890.
    QTest::newRow("near the bottom edge") << QRect(100, 1000, 500, 350) << d << QPoint(100 + 250 - 125, 1080 - 190);
    // The screen handed over is a single size starting at 0, so a window on a second display gets
    // its dialog at the right edge of the first.
    QTest::newRow("on a display right of the primary")
        << QRect(2200, 300, 500, 350) << d << QPoint(1920 - 251, 300 + 175 - 95);
    // Right and bottom are applied after left and top: a dialog larger than the screen ends with a
    // negative left and top.
    QTest::newRow("larger than the screen") << QRect(0, 0, 500, 350) << QSize(2000, 1200) << QPoint(-80, -120);
}

void TestDialogs::centerOnMainForm()
{
    QFETCH(QRect, mainFrame);
    QFETCH(QSize, dialog);
    QFETCH(QPoint, want);
    // The screen is passed in as a number, so these rows do not depend on the display the test
    // runs on.
    QCOMPARE(centeredOnMainForm(mainFrame, dialog, QSize(1920, 1080)), want);
}

// Ties the dialogs to the function tested above: each of the three must have placed itself by that
// rule on construction.
void TestDialogs::dialogsCentreOverTheirWindow()
{
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    TempExe t;
    TProFile profile(t.exe);
    ChatState st;
    // One position well inside the screen, one beyond its left and top edges, and one close to its
    // right edge.
    for (const QPoint mainAt : {QPoint(100, 80), QPoint(-300, -200), QPoint(screen.width() - 100, 50)}) {
        m_main->move(mainAt);
        const QRect frame = m_main->frameGeometry();
        // A dialog not yet shown is counted with the frame its main window has.
        const QSize frameExtra = frame.size() - m_main->geometry().size();
        // Built after the move, since each dialog takes its position from where the window is at
        // that moment. None of them is shown here.
        TfmConnect c(st, m_main.get());
        TfmOption o(profile, m_main.get());
        TfmAbout a(m_main.get());
        for (QDialog *d : std::initializer_list<QDialog *>{&c, &o, &a})
            QCOMPARE(d->pos(), centeredOnMainForm(frame, d->size() + frameExtra, screen));
    }
}

// Uses three dialogs on one profile: the first for layout and tab order, the second for storing
// changed boxes, the third for the announcement box alone.
void TestDialogs::optionLayoutAndValues()
{
    TempExe t;
    TProFile p(t.exe);
    // Ticked so that the count field is enabled, which the tab order below depends on as well.
    p.OldLog = true;
    p.OldLogNum = 12;
    TfmOption d(p, m_main.get());
    QCOMPARE(d.windowTitle(), QStringLiteral("オプション"));
    const double s = textScale(&d);
    // Grown by the room's two rows and the log pane's two, above OK and Cancel.
    QCOMPARE(d.size(), QSize(qRound(329 * s), qRound(551 * s)));
    auto *group = child<QGroupBox>(&d, "GroupBox1");
    QCOMPARE(group->title(), QStringLiteral("過去ログの送信"));
    QCOMPARE(group->geometry(), scaledRect(&d, {8, 8, 313, 129}));
    auto *box = child<QCheckBox>(&d, "cbOldLog");
    QCOMPARE(box->parentWidget(), group);
    QCOMPARE(box->geometry(), scaledRect(&d, {16, 24, 281, 25}));
    QCOMPARE(box->text(), QStringLiteral("クライアント接続時に過去ログを送信する"));
    QCOMPARE(child<QLabel>(&d, "Label1")->text(), QStringLiteral("送信行数"));
    auto *note = child<QLabel>(&d, "Label2");
    QCOMPARE(note->text(), QStringLiteral("※サーバモード時のみ有効な設定です。"));
    QVERIFY(note->wordWrap());
    // The note is wrapped, and how many lines it takes depends on the font; its label must be high
    // enough for all of them.
    QVERIFY(note->height() >= note->heightForWidth(note->width()));
    auto *count = child<QLineEdit>(&d, "edOldLogNum");
    QCOMPARE(count->parentWidget(), group);
    const QRect countDesign = scaledRect(&d, {88, 56, 41, 23});
    QCOMPARE(count->pos(), countDesign.topLeft());
    QCOMPARE(count->height(), countDesign.height());
    QVERIFY(count->width() >= countDesign.width()); // widened to show its widest value whole
    QCOMPARE(child<QPushButton>(&d, "btOk")->text(), QStringLiteral("&OK"));
    QVERIFY(child<QPushButton>(&d, "btOk")->isDefault());
    QCOMPARE(child<QPushButton>(&d, "btCancel")->text(), QStringLiteral("キャンセル"));
    QCOMPARE(child<QPushButton>(&d, "btCancel")->geometry(), scaledRect(&d, {224, 520, 97, 25}));
    auto *saving = child<QGroupBox>(&d, "GroupBox2");
    QCOMPARE(saving->title(), QStringLiteral("会話の保存"));
    QCOMPARE(saving->geometry(), scaledRect(&d, {8, 144, 313, 89}));
    auto *saveLog = child<QCheckBox>(&d, "cbSaveLog");
    QCOMPARE(saveLog->parentWidget(), saving);
    QCOMPARE(saveLog->text(), QStringLiteral("会話をファイルに保存する"));
    auto *folder = child<QLineEdit>(&d, "edLogFolder");
    QVERIFY(folder->isReadOnly());
    int opened = 0;
    // The caller hands over the folder's text and what the button does. The dialog shows the one
    // and calls the other, so the test needs no real folder.
    d.setLogFolder(QStringLiteral("/somewhere/kelmora-log"), [&] { ++opened; });
    QCOMPARE(folder->text(), QStringLiteral("/somewhere/kelmora-log"));
    child<QPushButton>(&d, "btLogFolder")->click();
    QCOMPARE(opened, 1);
    auto *announce = child<QCheckBox>(&d, "cbAnnounce");
    QCOMPARE(announce->geometry(), scaledRect(&d, {16, 328, 297, 25}));
    QCOMPARE(announce->text(), QStringLiteral("LAN上にサーバを知らせる"));
    QVERIFY(announce->isChecked()); // on by default

    auto *reconnect = child<QCheckBox>(&d, "cbAutoReconnect");
    QCOMPARE(reconnect->parentWidget(), &d);
    QCOMPARE(reconnect->geometry(), scaledRect(&d, {16, 360, 297, 25}));
    QCOMPARE(reconnect->text(), QStringLiteral("接続が切れたら自動で再接続する"));
    // The hub's part in who is in the room, on by default.
    auto *leaves = child<QCheckBox>(&d, "cbLeaveNotices");
    QCOMPARE(leaves->geometry(), scaledRect(&d, {16, 392, 297, 25}));
    QCOMPARE(leaves->text(), QStringLiteral("黙って切れた参加者の退出をサーバが知らせる"));
    QVERIFY(leaves->isChecked());
    auto *membersLine = child<QCheckBox>(&d, "cbMembersLine");
    QCOMPARE(membersLine->geometry(), scaledRect(&d, {16, 424, 297, 25}));
    QCOMPARE(membersLine->text(), QStringLiteral("接続したクライアントに参加者を知らせる"));
    QVERIFY(membersLine->isChecked());

    // Opening shows the profile's values.
    QVERIFY(box->isChecked());
    // This box and the reconnect box were not set above, so they show the values a new profile
    // starts with.
    QVERIFY(saveLog->isChecked());
    QVERIFY(reconnect->isChecked());
    QCOMPARE(count->text(), QStringLiteral("12"));
    QVERIFY(count->isEnabled());

    ModalAnswerer a;
    QString focused;
    QStringList chain;
    a.custom([&](QWidget *w) {
        focused = w->focusWidget() ? w->focusWidget()->objectName() : QString();
        // Fourteen stops and one more, to see the chain return to the first. The read-only folder
        // field is not among them, and edOldLogNum is there because OldLog is on: tabChain passes
        // over disabled widgets.
        chain = tabChain(child<QWidget>(w, "cbOldLog"), 15);
        child<QPushButton>(w, "btCancel")->click();
    });
    QVERIFY(openUntilFinished(d));
    QVERIFY(a.waitDone());
    QCOMPARE(focused, QStringLiteral("cbOldLog"));
    QCOMPARE(chain, (QStringList{"cbOldLog", "edOldLogNum", "cbSaveLog", "btLogFolder", "cbNotify", "cbCloseToTray",
                                 "cbAnnounce", "cbAutoReconnect", "cbLeaveNotices", "cbMembersLine", "cbShowTimes",
                                 "spLogTextSize", "btOk", "btCancel", "cbOldLog"}));

    // The last OK's values are what the next run of the dialog shows; OK stores the box.
    p.OldLog = false;
    // A value that OK would refuse is still shown as it is stored. The step below has to replace
    // it, or the dialog would not close.
    p.OldLogNum = -5;
    p.SaveLog = false;
    p.AutoReconnect = false;
    p.LeaveNotices = false;
    TfmOption again(p, m_main.get());
    QVERIFY(!child<QCheckBox>(&again, "cbOldLog")->isChecked());
    QVERIFY(!child<QCheckBox>(&again, "cbLeaveNotices")->isChecked());
    QVERIFY(!child<QCheckBox>(&again, "cbSaveLog")->isChecked());
    QVERIFY(!child<QCheckBox>(&again, "cbAutoReconnect")->isChecked());
    QCOMPARE(child<QLineEdit>(&again, "edOldLogNum")->text(), QStringLiteral("-5"));
    ModalAnswerer ok;
    ok.custom([&](QWidget *w) {
        // Three boxes start off and are clicked on. The members box was left at its default and
        // goes from on to off, so storing is checked in both directions.
        QTest::mouseClick(child<QCheckBox>(w, "cbSaveLog"), Qt::LeftButton);
        QTest::mouseClick(child<QCheckBox>(w, "cbAutoReconnect"), Qt::LeftButton);
        QTest::mouseClick(child<QCheckBox>(w, "cbLeaveNotices"), Qt::LeftButton);
        QTest::mouseClick(child<QCheckBox>(w, "cbMembersLine"), Qt::LeftButton);
        child<QLineEdit>(w, "edOldLogNum")->setText(QStringLiteral("5"));
        child<QPushButton>(w, "btOk")->click();
    });
    QVERIFY(openUntilFinished(again));
    QVERIFY(ok.waitDone());
    QVERIFY(p.SaveLog);
    QVERIFY(p.AutoReconnect);
    QVERIFY(p.LeaveNotices);
    QVERIFY(!p.MembersLine);

    // The announcement box: shown as stored, taken on OK only.
    p.OldLogNum = 5;
    p.Announce = false;
    TfmOption third(p, m_main.get());
    auto *announceAgain = child<QCheckBox>(&third, "cbAnnounce");
    QVERIFY(!announceAgain->isChecked());
    announceAgain->click();
    // The click has changed the box alone; the profile follows when OK is pressed on the next
    // line.
    QVERIFY(!p.Announce);
    child<QPushButton>(&third, "btOk")->click();
    QVERIFY(p.Announce);
}

// The desktop rows at the bottom: they show the profile's Notify and CloseToTray, and only OK stores
// what the boxes say.
void TestDialogs::optionDesktopRows()
{
    TempExe t;
    TProFile p(t.exe);
    // Checked first, because the expectations in the loop below are built on these two starting
    // values.
    QVERIFY(p.Notify);
    QVERIFY(!p.CloseToTray);
    TfmOption d(p, m_main.get());
    auto *group = child<QGroupBox>(&d, "GroupBox3");
    QCOMPARE(group->title(), QStringLiteral("デスクトップ"));
    QCOMPARE(group->geometry(), scaledRect(&d, {8, 240, 313, 81}));
    auto *notify = child<QCheckBox>(&d, "cbNotify");
    auto *toTray = child<QCheckBox>(&d, "cbCloseToTray");
    QCOMPARE(notify->parentWidget(), group);
    QCOMPARE(notify->text(), QStringLiteral("新しい発言を通知する"));
    QCOMPARE(toTray->text(), QStringLiteral("閉じるボタンでトレイに入れる"));
    QVERIFY(notify->isChecked());
    QVERIFY(!toTray->isChecked());

    // The cancelled run comes first and must leave the profile alone, so the confirmed run starts
    // from the same values. In the other order the cancelled run would start from changed ones.
    for (const bool confirm : {false, true}) {
        // A new dialog for each pass, since the boxes are filled from the profile when it is
        // built.
        TfmOption run(p, m_main.get());
        ModalAnswerer a;
        a.custom([&](QWidget *w) {
            child<QCheckBox>(w, "cbNotify")->click();
            child<QCheckBox>(w, "cbCloseToTray")->click();
            child<QPushButton>(w, confirm ? "btOk" : "btCancel")->click();
        });
        QVERIFY(openUntilFinished(run));
        QVERIFY(a.waitDone());
        // Notify starts on and the click turns its box off, so it must still be true after Cancel
        // and false after OK. CloseToTray goes the other way.
        QCOMPARE(p.Notify, !confirm);
        QCOMPARE(p.CloseToTray, confirm);
    }
    TfmOption again(p, m_main.get());
    QVERIFY(!child<QCheckBox>(&again, "cbNotify")->isChecked());
    QVERIFY(child<QCheckBox>(&again, "cbCloseToTray")->isChecked());
}

// The log pane's rows: the times column (on by default) and the text size ("標準": the window's),
// shown as stored and taken on OK only.
void TestDialogs::optionLogViewRows()
{
    TempExe t;
    TProFile p(t.exe);
    QVERIFY(p.ShowTimes);
    QCOMPARE(p.LogTextSize, 0);
    TfmOption d(p, m_main.get());
    auto *times = child<QCheckBox>(&d, "cbShowTimes");
    auto *size = child<QSpinBox>(&d, "spLogTextSize");
    QCOMPARE(times->text(), QStringLiteral("発言の時刻を表示する"));
    QCOMPARE(times->geometry(), scaledRect(&d, {16, 456, 297, 25}));
    QCOMPARE(child<QLabel>(&d, "lbLogTextSize")->text(), QStringLiteral("ログの文字の大きさ"));
    QVERIFY(times->isChecked());
    // The stored size 0 is shown as a word and not as a number.
    QCOMPARE(size->text(), QStringLiteral("標準"));
    for (const bool confirm : {false, true}) {
        TfmOption run(p, m_main.get());
        ModalAnswerer a;
        a.custom([&](QWidget *w) {
            child<QCheckBox>(w, "cbShowTimes")->click();
            child<QSpinBox>(w, "spLogTextSize")->setValue(14);
            child<QPushButton>(w, confirm ? "btOk" : "btCancel")->click();
        });
        QVERIFY(openUntilFinished(run));
        QVERIFY(a.waitDone());
        QCOMPARE(p.ShowTimes, !confirm);
        // After Cancel the stored size is still 0 although the box held 14; after OK it is 14.
        QCOMPARE(p.LogTextSize, confirm ? 14 : 0);
    }
    TfmOption again(p, m_main.get());
    QVERIFY(!child<QCheckBox>(&again, "cbShowTimes")->isChecked());
    QCOMPARE(child<QSpinBox>(&again, "spLogTextSize")->value(), 14);
}

// The rows pin down how the count is read: blanks before it, a sign, and hexadecimal with $, x or
// 0x are taken; the result must then lie from 0 to 2147483647.
void TestDialogs::optionLineCount_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("want"); // -1: refused
    QTest::newRow("leading blank") << " 5" << 5;
    // Blanks are skipped before the number but not after it.
    QTest::newRow("trailing blank") << "5 " << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("plus sign") << "+7" << 7;
    // Reads as a number but is below 0, so it is refused. That leaves -1 free as the table's mark
    // for a refusal.
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("minus zero") << "-0" << 0;
    QTest::newRow("zero") << "0" << 0;
    // Hexadecimal: 1 * 16 + 0 = 16.
    QTest::newRow("dollar hex") << "$10" << 16;
    QTest::newRow("x hex") << "x10" << 16;
    QTest::newRow("0x hex") << "0x1F" << 31;
    QTest::newRow("negative hex") << "-$10" << -1;
    QTest::newRow("lone dollar") << "$" << -1;
    // As a signed 32-bit value these digits are -2147483648, so the text can be read but the count
    // is refused as negative.
    QTest::newRow("hex that reads negative") << "$80000000" << -1;
    QTest::newRow("largest") << "2147483647" << 2147483647;
    QTest::newRow("one past the largest") << "2147483648" << -1;
    // Full-width digits, as a Japanese input method may produce them, do not count as digits.
    QTest::newRow("full-width digits") << "３０" << -1;
    QTest::newRow("decimal point") << "3.0" << -1;
}

void TestDialogs::optionLineCount()
{
    QFETCH(QString, text);
    QFETCH(int, want);
    TempExe t;
    TProFile p(t.exe);
    // The box is off and the count is 30 before the dialog opens, so a refused entry can be told
    // from a stored one.
    p.OldLog = false;
    p.OldLogNum = 30;
    TfmOption d(p, m_main.get());
    ModalAnswerer a;
    bool unchangedAfterRefusal = true;
    QString textAfterRefusal;
    a.custom([&](QWidget *w) {
        // Ticking the box first enables the count; a disabled field would not take the keys typed
        // next.
        QTest::mouseClick(child<QCheckBox>(w, "cbOldLog"), Qt::LeftButton);
        typeInto(child<QLineEdit>(w, "edOldLogNum"), text);
        QTest::keyClick(child<QLineEdit>(w, "edOldLogNum"), Qt::Key_Return);
    });
    // A refused count leaves the dialog open behind a message box. The added steps close the box,
    // look at the profile and the field, and then cancel.
    if (want < 0) {
        a.answer("enter");
        a.custom([&](QWidget *w) {
            // Looked at before Cancel. The box must not have been stored either, although it was
            // valid on its own: one bad entry holds back the whole OK.
            unchangedAfterRefusal = !p.OldLog && p.OldLogNum == 30;
            textAfterRefusal = child<QLineEdit>(w, "edOldLogNum")->text();
            child<QPushButton>(w, "btCancel")->click();
        });
    }
    QVERIFY(openUntilFinished(d));
    QVERIFY(a.waitDone());
    if (want < 0) {
        QCOMPARE(a.record(1).caption, QStringLiteral("情報"));
        QCOMPARE(a.record(1).text, QStringLiteral("送信行数に妥当性がありません。"));
        QVERIFY(unchangedAfterRefusal);
        QCOMPARE(textAfterRefusal, text);
        QVERIFY(!p.OldLog);
        QCOMPARE(p.OldLogNum, 30);
    } else {
        QVERIFY(p.OldLog);
        QCOMPARE(p.OldLogNum, want);
    }
}

// Here ticking the box enables the count (the Connect dialog's box disables its field), and a
// count the edit holds while disabled is still read.
void TestDialogs::optionBoxSenseAndRefusedDisabledCount()
{
    TempExe t;
    TProFile p(t.exe);
    p.OldLog = false;
    p.OldLogNum = -3; // as a hand-edited settings file may give
    TfmOption d(p, m_main.get());
    // The steps below use this pointer as well, as they act on the same dialog.
    auto *count = child<QLineEdit>(&d, "edOldLogNum");
    QVERIFY(!count->isEnabled());
    QCOMPARE(baseColour(count), buttonFace());

    ModalAnswerer a;
    bool enabledAfterTick = false;
    QColor colourAfterTick;
    // OK is pressed with the box off and the count disabled at -3. It must be refused all the
    // same, since the count is read whatever the box says.
    a.custom([](QWidget *w) { child<QPushButton>(w, "btOk")->click(); });
    a.answer("enter");
    a.custom([&](QWidget *w) {
        QTest::mouseClick(child<QCheckBox>(w, "cbOldLog"), Qt::LeftButton);
        enabledAfterTick = count->isEnabled();
        colourAfterTick = baseColour(count);
        // Possible just while the box is ticked. The box is then turned off again, and the 4 must
        // be stored from a disabled field.
        typeInto(count, QStringLiteral("4"));
        QTest::mouseClick(child<QCheckBox>(w, "cbOldLog"), Qt::LeftButton); // off again: still valid
        child<QPushButton>(w, "btOk")->click();
    });
    QVERIFY(openUntilFinished(d));
    QVERIFY(a.waitDone());
    QCOMPARE(a.record(1).text, QStringLiteral("送信行数に妥当性がありません。"));
    QVERIFY(enabledAfterTick);
    QCOMPARE(colourAfterTick, windowColour());
    QVERIFY(!p.OldLog);
    QCOMPARE(p.OldLogNum, 4);
}

void TestDialogs::optionWaysOfClosing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel button") << "button:キャンセル";
    QTest::newRow("Esc") << "esc";
    QTest::newRow("frame's close button") << "close";
}

void TestDialogs::optionWaysOfClosing()
{
    QFETCH(QString, how);
    TempExe t;
    TProFile p(t.exe);
    TfmOption d(p, m_main.get());
    ModalAnswerer a;
    a.custom([&](QWidget *w) {
        // Box and count both get a value that OK would accept, so if the profile stays as it was,
        // that is due to the way of closing.
        QTest::mouseClick(child<QCheckBox>(w, "cbOldLog"), Qt::LeftButton);
        typeInto(child<QLineEdit>(w, "edOldLogNum"), QStringLiteral("7"));
        ModalAnswerer::perform(w, how);
    });
    QVERIFY(openUntilFinished(d));
    QVERIFY(a.waitDone());
    QVERIFY(d.isHidden());
    QVERIFY(!p.OldLog);
    // The count a new profile starts with, as the test set none.
    QCOMPARE(p.OldLogNum, 30);
}

void TestDialogs::aboutBox_data()
{
    QTest::addColumn<QString>("how");
    // The name after "button:" is the button's full text, with the & that marks its shortcut
    // letter.
    QTest::newRow("OK button") << "button:&OK";
    QTest::newRow("Enter") << "enter";
    QTest::newRow("Esc") << "esc";
    QTest::newRow("frame's close button") << "close";
}

void TestDialogs::aboutBox()
{
    QFETCH(QString, how);
    TfmAbout d(m_main.get());
    QCOMPARE(d.windowTitle(), QStringLiteral("バージョン情報"));
    const double s = textScale(&d);
    QCOMPARE(d.size(), QSize(qRound(322 * s), qRound(130 * s)));
    const QStringList texts{QStringLiteral("Kelmora"), QStringLiteral("ver.1.00")};
    // The labels are named from 1 and stand 24 units apart: their designed tops are 8, 32, 56, 80
    // and 104.
    for (int i = 1; i <= 5; ++i) {
        auto *l = child<QLabel>(&d, QStringLiteral("Label%1").arg(i).toLatin1().constData());
        QCOMPARE(l->geometry(), scaledRect(&d, {8, 8 + 24 * (i - 1), 305, 15}));
        QVERIFY(l->alignment().testFlag(Qt::AlignHCenter));
        QVERIFY(!l->text().isEmpty());
        // The first two texts are compared here and the last two after the loop. Label3 must just
        // not be empty.
        if (i <= 2)
            QCOMPARE(l->text(), texts[i - 1]);
        // Every line fits across the box.
        QVERIFY(l->fontMetrics().horizontalAdvance(l->text()) <= l->width());
    }
    QCOMPARE(child<QLabel>(&d, "Label4")->text(), QStringLiteral("Kelmora developers"));
    QCOMPARE(child<QLabel>(&d, "Label5")->text(), QString::fromLatin1(TfmAbout::kContactAddress));
    auto *image = child<QLabel>(&d, "Image1");
    QCOMPARE(image->pixmap().size(), QSize(32, 32));
    // The icon keeps its 32 pixels at any font size; its position does follow the scale.
    QCOMPARE(image->size(), QSize(32, 32));
    QCOMPARE(image->pos(), scaledRect(&d, {16, 16, 0, 0}).topLeft());
    // The icon is drawn over the labels.
    QVERIFY(d.children().indexOf(image) > d.children().indexOf(child<QLabel>(&d, "Label5")));
    auto *ok = child<QPushButton>(&d, "btOk");
    QVERIFY(ok->isDefault());

    ModalAnswerer a;
    QString focused;
    a.custom([&](QWidget *w) {
        // Read before the action, which closes the box. The guard keeps a missing focus from
        // crashing the test, and the comparison below then fails on an empty name.
        focused = w->focusWidget() ? w->focusWidget()->objectName() : QString();
        ModalAnswerer::perform(w, how);
    });
    QVERIFY(openUntilFinished(d));
    QVERIFY(a.waitDone());
    QVERIFY(d.isHidden());
    QCOMPARE(focused, QStringLiteral("btOk"));
}

// A line break that enters a one-line field by any way text enters it ends what enters there; the
// text around the insertion stays, and OK takes the field as it shows.
void TestDialogs::oneLineFields_data()
{
    // Text enters in one of three ways: pasted with Ctrl+V, dropped, or committed by an input
    // method. Each row gives what is entered, the field afterwards and where the caret stands.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("entering");
    QTest::addColumn<QString>("shown"); // the field held "AB" with the caret between A and B
    QTest::addColumn<int>("caret");

    for (const char *field : {"edName", "edIp"}) {
        const QString f = QString::fromLatin1(field);
        QTest::addRow("%s, paste LF", field) << f << "paste"
                                             << "ta\nro"
                                             << "AtaB" << 3;
        QTest::addRow("%s, paste CR LF", field) << f << "paste"
                                                << "ta\r\nro"
                                                << "AtaB" << 3;
        // The first break ends the entry whichever kind it is, so the later LF and the x are
        // dropped along with "ro".
        QTest::addRow("%s, paste CR", field) << f << "paste"
                                             << "ta\rro\nx"
                                             << "AtaB" << 3;
        // Nothing stands before the break, so nothing is inserted and the caret stays at 1.
        QTest::addRow("%s, paste a leading break", field) << f << "paste"
                                                          << "\nro"
                                                          << "AB" << 1;
        // The selected "AB" is replaced by "ta", so the caret ends at 2.
        QTest::addRow("%s, paste over the selection", field) << f << "paste-all"
                                                             << "ta\nro"
                                                             << "ta" << 2;
        QTest::addRow("%s, drop at the end", field) << f << "drop"
                                                    << "ta\r\nro"
                                                    << "ABta" << 4;
        // A blank is no break and goes in as it is: three characters after the A put the caret at
        // 4.
        QTest::addRow("%s, without a break", field) << f << "paste"
                                                    << "t a"
                                                    << "At aB" << 4;
    }
    // For the name alone, since the address field takes no input method.
    QTest::newRow("edName, input method commit") << "edName"
                                                 << "commit"
                                                 << "太\n郎"
                                                 << "A太B" << 2;
    QTest::newRow("edName, input method commit CR LF") << "edName"
                                                       << "commit"
                                                       << "\r\n郎"
                                                       << "AB" << 1;
}

void TestDialogs::oneLineFields()
{
    QFETCH(QString, field);
    QFETCH(QString, how);
    QFETCH(QString, entering);
    QFETCH(QString, shown);
    QFETCH(int, caret);

    ChatFixture f;
    TfmConnect d(f.st, m_main.get());
    // Shown without openUntilFinished(), so the test acts on the field directly and no answerer
    // step belongs to the dialog itself.
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto *edit = child<QLineEdit>(&d, qPrintable(field));
    edit->setText(QStringLiteral("AB"));
    edit->setCursorPosition(1);
    // "paste-all" also begins with "paste", so it goes on into the next branch with the whole text
    // selected.
    if (how == "paste-all")
        edit->selectAll();
    if (how.startsWith(QLatin1String("paste"))) {
        // Goes through the real clipboard and the real shortcut, so the field's own handling of a
        // paste is what is tested.
        QGuiApplication::clipboard()->setText(entering);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    } else if (how == "drop") {
        QMimeData data;
        data.setText(entering);
        // Three pixels from the right edge lies beyond the end of the short text "AB", so the drop
        // lands after the B.
        const QPointF at(edit->width() - 3, edit->height() / 2);
        // A drop is preceded by an enter event in a real drag, and the same order is kept here.
        // Both events use the one QMimeData, which stays owned by this function.
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(edit, &enter);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(edit, &drop);
        QVERIFY(drop.isAccepted());
    } else {
        widgets::commitText(edit, entering);
    }
    QCOMPARE(edit->text(), shown);
    QCOMPARE(edit->cursorPosition(), caret);

    if (field == "edIp") {
        // These texts are no addresses: the OK is refused, and the field holds them as one line.
        ModalAnswerer a;
        // Queued before the click, so that the box raised by the refused OK finds its answer
        // waiting. It is record 0 here, as the dialog was not opened through the answerer.
        a.answer("enter");
        child<QPushButton>(&d, "btOk")->click();
        QVERIFY(a.waitDone());
        QCOMPARE(a.record(0).text,
                 QStringLiteral("サーバIPが正しくありません。IPv4アドレス(例 192.168.1.5、ポートも選ぶときは "
                                "192.168.1.5:2000)を入力して下さい。"));
        QVERIFY(f.st.gCanceled);
        QCOMPARE(edit->text(), shown);
        return;
    }
    child<QPushButton>(&d, "btOk")->click();
    // The name rows are accepted because the address field still holds the fixture's 10.0.0.7.
    QVERIFY(!f.st.gCanceled);
    QCOMPARE(field == "edName" ? f.st.gUserName : f.st.gServerIp, sjis::fromUnicode(shown));
}

// Supplies main() with a QApplication, which the widgets need. The moc file is included after it
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
