// The local address list: which interface addresses it holds and in what order, address texts and
// the address list text, that nothing is cached between calls, and what the machine's own
// interfaces give (checked against Qt's own reading of them).
#include "core/chat/localaddresses.h"

#include <QNetworkInterface>
#include <QTest>

namespace {

// One interface address per text: "<interface index> up|down [lo] <address>", "lo" for a loopback
// interface.
QList<localaddresses::InterfaceAddress> interfaceAddresses(const QStringList &rows)
{
    // Rows are read word by word in fixed positions, so each must hold at least an index, a state
    // and an address. The list keeps the order of the rows, and an index may come up again further
    // down; the interface order case needs both.
    QList<localaddresses::InterfaceAddress> list;
    for (const QString &row : rows) {
        QStringList words = row.split(u' ');
        const unsigned index = words.takeFirst().toUInt();
        const bool up = words.takeFirst() == u"up";
        const bool loopback = words.first() == u"lo";
        if (loopback)
            words.removeFirst();
        localaddresses::InterfaceAddress entry =
            localaddresses::InterfaceAddress::fromText(words.first().toLatin1(), index);
        entry.up = up;
        entry.loopbackInterface = loopback;
        list.append(entry);
    }
    return list;
}

} // namespace

class TestTools : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after every data row, also when a failed check has left the test function
    // early. The source is shared by all tests, and one of them installs a lambda that refers to
    // its own local variables, so it must not outlive that test.
    void cleanup() { localaddresses::setAddressSource(nullptr); }
    void lists_data();
    void lists();
    void addressText_data();
    void addressText();
    void askedAfreshEachCall();
    void systemAddresses();
};

void TestTools::lists_data()
{
    QTest::addColumn<QStringList>("source");
    // An empty entry means there is no address at that position; an empty and a null QByteArray
    // compare equal.
    QTest::addColumn<QByteArrayList>("entries"); // GetLocalIp(0), (1), (2), (3)
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("none") << QStringList() << QByteArrayList{"", "", "", ""} << QByteArray();
    QTest::newRow("one") << QStringList{"2 up 192.168.1.10"} << QByteArrayList{"192.168.1.10", "", "", ""}
                         << QByteArray("192.168.1.10");
    QTest::newRow("two") << QStringList{"2 up 192.168.1.10", "3 up 10.0.0.1"}
                         << QByteArrayList{"192.168.1.10", "10.0.0.1", "", ""} << QByteArray("192.168.1.10 / 10.0.0.1");
    // The addresses fall while the interface indexes rise, so sorting by address would fail here.
    // The fourth can still be asked for by position, though the text stops at three.
    QTest::newRow("four: only the first three shown")
        << QStringList{"2 up 10.0.0.4", "3 up 10.0.0.3", "4 up 10.0.0.2", "5 up 10.0.0.1"}
        << QByteArrayList{"10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}
        << QByteArray("10.0.0.4 / 10.0.0.3 / 10.0.0.2");
    QTest::newRow("loopback left out beside a LAN address")
        << QStringList{"1 up lo 127.0.0.1", "2 up 192.0.2.2"} << QByteArrayList{"192.0.2.2", "", "", ""}
        << QByteArray("192.0.2.2");
    // The LAN address is on an interface that is down, so it does not count as another address and
    // the loopback ones are used.
    QTest::newRow("only loopback: the loopback addresses")
        << QStringList{"1 up lo 127.0.0.1", "1 up lo 127.0.1.1", "2 down 192.0.2.2"}
        << QByteArrayList{"127.0.0.1", "127.0.1.1", "", ""} << QByteArray("127.0.0.1 / 127.0.1.1");
    QTest::newRow("127/8 on another interface is loopback too")
        << QStringList{"2 up 127.0.0.5", "2 up 10.1.2.3"} << QByteArrayList{"10.1.2.3", "", "", ""}
        << QByteArray("10.1.2.3");
    QTest::newRow("a loopback interface's other addresses are loopback")
        << QStringList{"1 up lo 10.9.9.9", "2 up 10.1.2.3"} << QByteArrayList{"10.1.2.3", "", "", ""}
        << QByteArray("10.1.2.3");
    QTest::newRow("IPv6 does not count as another address")
        << QStringList{"1 up lo ::1", "1 up lo 127.0.0.1", "2 up fd00::2"} << QByteArrayList{"127.0.0.1", "", "", ""}
        << QByteArray("127.0.0.1");
    QTest::newRow("IPv6 entries left out") << QStringList{"2 up fd00::2", "2 up 10.1.2.3", "1 up lo ::1"}
                                           << QByteArrayList{"10.1.2.3", "", "", ""} << QByteArray("10.1.2.3");
    QTest::newRow("interfaces that are down left out")
        << QStringList{"2 down 10.0.0.2", "3 up 10.0.0.3", "4 down 10.0.0.4"} << QByteArrayList{"10.0.0.3", "", "", ""}
        << QByteArray("10.0.0.3");
    QTest::newRow("interface order, each interface's addresses as given")
        << QStringList{"3 up 10.0.0.3", "2 up 10.0.0.22", "1 up lo 127.0.0.1", "2 up 10.0.0.2"}
        << QByteArrayList{"10.0.0.22", "10.0.0.2", "10.0.0.3", ""} << QByteArray("10.0.0.22 / 10.0.0.2 / 10.0.0.3");
}

void TestTools::lists()
{
    QFETCH(QStringList, source);
    QFETCH(QByteArrayList, entries);
    QFETCH(QByteArray, text);

    const QList<localaddresses::InterfaceAddress> list = interfaceAddresses(source);
    localaddresses::setAddressSource([list] { return list; });
    for (int i = 0; i < entries.size(); ++i)
        QCOMPARE(GetLocalIp(i), entries.at(i));
    // A position before the start gives an empty text, as one past the end does.
    QCOMPARE(GetLocalIp(-1), QByteArray());
    QCOMPARE(GetLocalIpText(), text);
}

void TestTools::addressText_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("zero bytes written 0") << QByteArray("10.0.0.0") << QByteArray("10.0.0.0");
    QTest::newRow("all zero") << QByteArray("0.0.0.0") << QByteArray("0.0.0.0");
    QTest::newRow("no leading zeros") << QByteArray("1.2.34.5") << QByteArray("1.2.34.5");
    // Four different bytes, so a reversed order would show, as 9.126.1.255. The leading 255 also
    // sets the top bit of the 32-bit value.
    QTest::newRow("first byte first") << QByteArray("255.1.126.9") << QByteArray("255.1.126.9");
    QTest::newRow("largest") << QByteArray("255.255.255.255") << QByteArray("255.255.255.255");
}

void TestTools::addressText()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, text);
    const QList<localaddresses::InterfaceAddress> list = localaddresses::addressesFromTexts({address});
    localaddresses::setAddressSource([list] { return list; });
    QCOMPARE(GetLocalIp(0), text);
    QCOMPARE(GetLocalIpText(), text);
}

void TestTools::askedAfreshEachCall()
{
    QByteArrayList texts{"192.168.1.10"};
    int calls = 0;
    // Captured by reference, so the changes made to texts below reach the next call without
    // installing the source again.
    localaddresses::setAddressSource([&texts, &calls] {
        ++calls;
        return localaddresses::addressesFromTexts(texts);
    });
    QCOMPARE(GetLocalIpText(), QByteArray("192.168.1.10"));
    QCOMPARE(GetLocalIpText(), QByteArray("192.168.1.10"));
    texts.prepend("10.0.0.7");
    QCOMPARE(GetLocalIpText(), QByteArray("10.0.0.7 / 192.168.1.10"));
    texts.clear();
    QCOMPARE(GetLocalIp(0), QByteArray());
    QCOMPARE(GetLocalIpText(), QByteArray());
    // Five calls were made above, and each must have asked the source at least once. Asking more
    // than once per call is allowed.
    QVERIFY(calls >= 5);

    // nullptr puts the machine's own list back.
    localaddresses::setAddressSource(nullptr);
    // The machine's addresses are not known beforehand, so only whether there are any is compared.
    const QList<quint32> system = localaddresses::addressList(localaddresses::systemAddresses());
    QCOMPARE(GetLocalIp(0).isEmpty(), system.isEmpty());
}

// The same rules applied to Qt's reading of the interfaces give the same list.
void TestTools::systemAddresses()
{
    QList<QHostAddress> others;
    QList<QHostAddress> loopback;
    for (const QNetworkInterface &netInterface : QNetworkInterface::allInterfaces()) {
        if (!netInterface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        const bool loopbackInterface = netInterface.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry &entry : netInterface.addressEntries()) {
            // The conditional yields one of the two lists itself, not a copy, so the append lands
            // in the chosen one. The address is tested as well as the interface, to catch 127/8
            // addresses elsewhere.
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                (loopbackInterface || entry.ip().isLoopback() ? loopback : others).append(entry.ip());
        }
    }
    const QList<QHostAddress> expected = others.isEmpty() ? loopback : others;

    QByteArrayList texts;
    // The first empty text marks the end of the list, so its length need not be known.
    for (int i = 0; !GetLocalIp(i).isEmpty(); ++i)
        texts.append(GetLocalIp(i));
    QByteArrayList expectedTexts;
    for (const QHostAddress &ip : expected)
        expectedTexts.append(ip.toString().toLatin1());
    // Order counts here too: the expected list is left in the order Qt reports the interfaces.
    QCOMPARE(texts, expectedTexts);
    QVERIFY(!texts.isEmpty()); // every machine that runs the tests has loopback up at least
}

QTEST_GUILESS_MAIN(TestTools)
#include "test_localaddresses.moc"
