// The tray icon on a real X display (an Xvfb of the test's own) and a D-Bus daemon of its own,
// with a StatusNotifierWatcher on it, so that Qt shows the icon as a StatusNotifierItem. Run once
// with the watcher (a tray is there) and once without (KELMORA_TRAY=none: no tray at all).
//
// What is checked: the count of unseen lines in the tooltip and the badge, and its reset; the menu;
// a click on the item (its Activate call over D-Bus) bringing the window up; the close box hiding
// the window only where a tray is there, and the Exit command always asking.
#include "core/chat/localaddresses.h"
#include "core/sessionend.h"
#include "desktop/application.h"
#include "desktop/dispatch.h"
#include "desktop/msgbox.h"
#include "desktop/presence.h"
#include "helpers/barrier.h"
#include "helpers/modal.h"
#include "helpers/peers.h"
#include "helpers/privatebus.h"
#include "helpers/skip.h"
#include "helpers/tempdir.h"
#include "ui/mainwindow.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QMenu>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

namespace {

using namespace peers;

// The desktop's tray host, as far as Qt asks it: a host is registered, and items register here.
// As a real host does, it forgets an item whose owner has left the bus, so the items listed are
// those of icons that still exist.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    static constexpr int kRegistrationDelayMs = 100;

    explicit Watcher(const QDBusConnection &bus) : m_bus(bus), m_owners(new QDBusServiceWatcher(this))
    {
        m_owners->setConnection(m_bus);
        m_owners->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        connect(m_owners, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString &service) {
            m_owners->removeWatchedService(service);
            QMutexLocker lock(&m_mutex);
            m_items.removeAll(service);
        });
    }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }

public slots:
    void RegisterStatusNotifierItem(const QString &service)
    {
        // Late, as on a loaded machine: whatever a test does with the icon waits for it to be
        // listed, not for a moment after the window came up.
        QThread::msleep(kRegistrationDelayMs);
        // Qt names its item's service; the item's object path is the standard one. An owner that
        // left before its registration came is no item.
        m_owners->addWatchedService(service);
        if (!m_bus.interface()->isServiceRegistered(service)) {
            m_owners->removeWatchedService(service);
            return;
        }
        QMutexLocker lock(&m_mutex);
        if (!m_items.contains(service))
            m_items.append(service);
    }
    void RegisterStatusNotifierHost(const QString &) {}

private:
    QDBusConnection m_bus;
    QDBusServiceWatcher *m_owners;
    mutable QMutex m_mutex;
    QStringList m_items;
};

struct Desktop {
    QProcess xvfb;
    std::unique_ptr<PrivateBus> bus;
    QThread watcherThread;
    Watcher *watcher = nullptr;
    QString skipReason;

    // Before the application object: the display and the bus are what it connects to.
    void start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
            skipReason = QStringLiteral("no Xvfb");
            return;
        }
        xvfb.setProgram(QStringLiteral("Xvfb"));
        // The server picks a free display and writes its number to its standard output.
        xvfb.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                           QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp")});
        xvfb.setStandardErrorFile(QProcess::nullDevice());
        xvfb.start();
        while (xvfb.waitForStarted(5000) && !xvfb.canReadLine() && xvfb.waitForReadyRead(10000)) {
        }
        const QByteArray display = xvfb.readLine().trimmed();
        if (display.isEmpty()) {
            skipReason = QStringLiteral("Xvfb did not start");
            return;
        }
        qputenv("DISPLAY", ":" + display);
        qputenv("QT_QPA_PLATFORM", "xcb");
        bus = std::make_unique<PrivateBus>();
        if (!bus->ok()) {
            skipReason = QStringLiteral("no dbus-daemon");
            return;
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
    }
    // Once the application object is there, before any window.
    void startWatcher(bool withTray)
    {
        if (skipReason.isEmpty() && withTray) {
            // Its own thread: Qt asks it while the GUI thread waits for the answer.
            QDBusConnection c = bus->connect(QStringLiteral("watcher"));
            watcher = new Watcher(c);
            c.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher, QDBusConnection::ExportAllContents);
            watcher->moveToThread(&watcherThread);
            watcherThread.start();
            c.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        }
    }
    ~Desktop()
    {
        watcherThread.quit();
        watcherThread.wait();
        delete watcher;
        bus.reset();
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(5000);
        }
    }
};

Desktop *gDesktop = nullptr;
bool gWithTray = true;

} // namespace

class TestTray : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void badgeText_data();
    void badgeText();
    void countAndItsReset();
    void menuAndClick();
    void closeBox_data();
    void closeBox();
    void exitCommandAlwaysAsks();
    void trayCommandsWhileABoxIsOpen();

private:
    bool openHub(std::shared_ptr<QTcpSocket> &client);
    // Makes another window the active one: the user is elsewhere.
    void goElsewhere(QWidget &other);

    std::unique_ptr<TempExe> m_exe;
    std::unique_ptr<TfmMain> m_fm;
};

void TestTray::initTestCase()
{
    if (!gDesktop->skipReason.isEmpty())
        KELMORA_SKIP_MISSING(gDesktop->skipReason);
    localaddresses::setAddressSource([] { return localaddresses::addressesFromTexts({"192.168.1.10"}); });
    QCOMPARE(QSystemTrayIcon::isSystemTrayAvailable(), gWithTray);
}

void TestTray::init()
{
    m_exe = std::make_unique<TempExe>();
    m_fm = std::make_unique<TfmMain>(m_exe->exe);
    m_fm->start();
    QVERIFY(QTest::qWaitForWindowExposed(m_fm.get()));
}

void TestTray::cleanup()
{
    if (m_fm) {
        m_fm->hub().server().setActive(false);
        m_fm->finish();
    }
    m_fm.reset();
    m_exe.reset();
    QCOMPARE(msgbox::openCount(), 0);
    // The window's icon leaves the tray with it; the next test's icon is then the only one there.
    if (gDesktop->watcher)
        QTRY_VERIFY_WITH_TIMEOUT(gDesktop->watcher->items().isEmpty(), kWait);
}

bool TestTray::openHub(std::shared_ptr<QTcpSocket> &client)
{
    TfmMain &fm = *m_fm;
    fm.chatState().gServerMode = true;
    if (!dispatch::run([&] {
            fm.hub().server().setPort(0);
            fm.hub().server().setActive(true);
        }))
        return false;
    client = connectTo(fm.hub().server().localPort());
    return client && QTest::qWaitFor([&] { return fm.hub().server().ActiveConnections() == 1; }, kWait);
}

void TestTray::goElsewhere(QWidget &other)
{
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitFor([&] { return !m_fm->userIsHere(); }, kWait));
}

void TestTray::badgeText_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << 1 << "1";
    QTest::newRow("ninety-nine") << 99 << "99";
    QTest::newRow("a hundred") << 100 << "99+";
}

void TestTray::badgeText()
{
    QFETCH(int, count);
    QFETCH(QString, text);
    QCOMPARE(TrayIcon::badgeText(count), text);
}

// Lines from the network while the user is elsewhere count, on the tooltip and as a badge drawn on
// the icon; the user's return clears both.
void TestTray::countAndItsReset()
{
    TfmMain &fm = *m_fm;
    TrayIcon &tray = fm.presence().tray();
    QCOMPARE(tray.toolTip(), QStringLiteral("Kelmora"));
    const QImage plain = tray.icon().pixmap(32, 32).toImage();
    std::shared_ptr<QTcpSocket> client;
    QVERIFY(openHub(client));
    QWidget other;
    goElsewhere(other);
    QVERIFY(!fm.userIsHere());

    client->write("<a> one");
    QTRY_COMPARE_WITH_TIMEOUT(tray.unread(), 1, kWait);
    client->write("<a> two\r\n<a> three");
    QTRY_COMPARE_WITH_TIMEOUT(tray.unread(), 3, kWait);
    QCOMPARE(tray.toolTip(), QStringLiteral("Kelmora - 新しい発言 3 行"));
    QCOMPARE(tray.trayIcon()->toolTip(), tray.toolTip());
    const QImage badged = tray.icon().pixmap(32, 32).toImage();
    QVERIFY(badged != plain);
    // The badge is red, in the lower right corner; the upper left is the icon's own.
    QCOMPARE(badged.pixelColor(26, 26).red(), 0xd0);
    QCOMPARE(badged.pixelColor(2, 2), plain.pixelColor(2, 2));

    fm.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&fm));
    QTRY_COMPARE_WITH_TIMEOUT(tray.unread(), 0, kWait);
    QCOMPARE(tray.toolTip(), QStringLiteral("Kelmora"));
    QCOMPARE(tray.icon().pixmap(32, 32).toImage(), plain);

    // While the user is here lines count for nothing.
    client->write("<a> seen");
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 2 + 3 + 1, kWait);
    QCOMPARE(tray.unread(), 0);
}

// The menu's three commands; a click on the item, as the desktop's tray sends it over D-Bus,
// brings the hidden window up.
void TestTray::menuAndClick()
{
    TfmMain &fm = *m_fm;
    QMenu *menu = fm.presence().tray().menu();
    QStringList texts;
    for (QAction *a : menu->actions()) {
        if (!a->isSeparator())
            texts.append(a->text());
    }
    QCOMPARE(texts, (QStringList{"表示", "接続...", "終了"}));
    if (!gWithTray)
        return;

    QTRY_VERIFY_WITH_TIMEOUT(!gDesktop->watcher->items().isEmpty(), kWait);
    QCOMPARE(gDesktop->watcher->items().size(), 1);
    fm.hide();
    // 表示 shows it.
    menu->actions().first()->trigger();
    QVERIFY(fm.isVisible());
    fm.hide();
    QDBusConnection c = QDBusConnection::sessionBus();
    QDBusMessage click =
        QDBusMessage::createMethodCall(gDesktop->watcher->items().last(), QStringLiteral("/StatusNotifierItem"),
                                       QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
    click << 10 << 10;
    c.asyncCall(click);
    QTRY_VERIFY_WITH_TIMEOUT(fm.isVisible(), kWait);
}

void TestTray::closeBox_data()
{
    QTest::addColumn<bool>("closeToTray");
    QTest::newRow("CloseToTray off") << false;
    QTest::newRow("CloseToTray on") << true;
}

// The close box hides the window only with CloseToTray on and a tray there; otherwise it asks to
// quit, as always, so the window can never be lost. A box that opens and closes meanwhile does not
// end the run.
void TestTray::closeBox()
{
    QFETCH(bool, closeToTray);
    TfmMain &fm = *m_fm;
    fm.chatState().gProFile->CloseToTray = closeToTray;
    const bool hides = closeToTray && gWithTray;
    ModalAnswerer answer;
    if (!hides)
        answer.clickButton(QStringLiteral("いいえ(&N)"));
    QVERIFY(!fm.close());
    QVERIFY(answer.waitDone());
    QCOMPARE(answer.records().size(), hides ? 0 : 1);
    QCOMPARE(fm.isVisible(), !hides);
    QCOMPARE(fm.inTray(), hides);
    QCOMPARE(QGuiApplication::quitOnLastWindowClosed(), !hides);
    if (!hides)
        return;
    QVERIFY(fm.presence().tray().trayIcon()->isVisible());
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    ModalAnswerer ok;
    ok.clickButton(QStringLiteral("OK"));
    msgbox::information(QStringLiteral("while hidden"));
    QVERIFY(ok.waitDone());
    QVERIFY(barrier::settle());
    QCOMPARE(lastClosed.size(), 0);
    // The window comes back; from then on the last window's close ends the run again.
    fm.presence().tray().showRequested();
    QVERIFY(fm.isVisible());
    QVERIFY(!fm.inTray());
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
}

// The Exit command, from the menu bar or the tray's menu, asks to quit whatever CloseToTray says.
void TestTray::exitCommandAlwaysAsks()
{
    TfmMain &fm = *m_fm;
    fm.chatState().gProFile->CloseToTray = true;
    ModalAnswerer answer;
    answer.clickButton(QStringLiteral("いいえ(&N)")).clickButton(QStringLiteral("いいえ(&N)"));
    fm.findChild<QAction *>(QStringLiteral("miFileExit"))->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(answer.answered(), 1, 5000);
    QVERIFY(fm.isVisible());
    fm.hide();
    fm.presence().tray().menu()->actions().last()->trigger();
    QVERIFY(answer.waitDone());
    QCOMPARE(answer.records().size(), 2);
    QCOMPARE(answer.record(1).text, QStringLiteral("Kelmoraを終了しますか？"));
    // The tray's command brought the window up to ask.
    QVERIFY(fm.isVisible());
    QVERIFY(!fm.inTray());
}

// 接続... brings the hidden window up and opens the Connect dialog; while a box is open, the
// tray's commands only bring it to the front and open nothing more.
void TestTray::trayCommandsWhileABoxIsOpen()
{
    TfmMain &fm = *m_fm;
    QMenu *menu = fm.presence().tray().menu();
    fm.hide();
    ModalAnswerer cancel;
    cancel.pressKey(Qt::Key_Escape);
    menu->actions().at(1)->trigger();
    QVERIFY(cancel.waitDone());
    QCOMPARE(cancel.record(0).caption, QStringLiteral("接続"));
    QVERIFY(fm.isVisible());

    ModalAnswerer nested;
    nested.custom([&](QWidget *box) {
        menu->actions().at(1)->trigger();
        menu->actions().last()->trigger();
        ModalAnswerer::perform(box, QStringLiteral("enter"));
    });
    msgbox::information(QStringLiteral("open"));
    QVERIFY(nested.waitDone());
    QCOMPARE(nested.records().size(), 1);
    QCOMPARE(msgbox::openCount(), 0);
    QVERIFY(fm.isVisible());
}

int main(int argc, char *argv[])
{
    gWithTray = qEnvironmentVariable("KELMORA_TRAY") != QLatin1String("none");
    Desktop desktop;
    desktop.start();
    gDesktop = &desktop;
    if (!desktop.skipReason.isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int status = 0;
    {
        Application app(argc, argv);
        desktop.startWatcher(gWithTray);
        TestTray test;
        QTEST_SET_MAIN_SOURCE_PATH
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}
#include "test_tray.moc"
