// The local address list: address texts and the address list text for given lists, that nothing is
// cached between calls, and what the machine's own interfaces give.
#include "app/tools.h"

#include <QNetworkInterface>
#include <QTest>

namespace {

// Order and duplicates are kept. A text that does not parse still gives an entry, a null
// QHostAddress, so the list is as long as the input.
QList<QHostAddress> addresses(const QStringList &texts)
{
    QList<QHostAddress> list;
    for (const QString &t : texts)
        list.append(QHostAddress(t));
    return list;
}

} // namespace

class TestTools : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this after each test function and each data row, failed ones too. The source
    // outlives a single test, and askedAfreshEachCall() installs a lambda that refers to its own
    // locals, so it must not stay in place.
    void cleanup() { tools::setAddressSource(nullptr); }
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
    QTest::addColumn<QByteArrayList>("entries"); // GetLocalIp(0), (1), (2), (3)
    QTest::addColumn<QByteArray>("text");

    // A null and an empty QByteArray compare equal, so "" here matches either as the result.
    QTest::newRow("none") << QStringList() << QByteArrayList{"", "", "", ""} << QByteArray();
    QTest::newRow("one") << QStringList{"192.168.1.10"} << QByteArrayList{"192.168.1.10", "", "", ""}
                         << QByteArray("192.168.1.10");
    QTest::newRow("two") << QStringList{"192.168.1.10", "127.0.0.1"}
                         << QByteArrayList{"192.168.1.10", "127.0.0.1", "", ""}
                         << QByteArray("192.168.1.10 / 127.0.0.1");
    // The limit of three belongs to the joined text only: GetLocalIp(3) still gives 10.0.0.1.
    QTest::newRow("four: only the first three shown") << QStringList{"10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}
                                                      << QByteArrayList{"10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}
                                                      << QByteArray("10.0.0.4 / 10.0.0.3 / 10.0.0.2");
    QTest::newRow("IPv6 entries left out") << QStringList{"fd00::2", "10.1.2.3", "::1"}
                                           << QByteArrayList{"10.1.2.3", "", "", ""} << QByteArray("10.1.2.3");
}

void TestTools::lists()
{
    QFETCH(QStringList, source);
    QFETCH(QByteArrayList, entries);
    QFETCH(QByteArray, text);

    const QList<QHostAddress> list = addresses(source);
    tools::setAddressSource([list] { return list; });
    // Each row has four entries, so shorter lists are also asked for indexes past their end.
    for (int i = 0; i < entries.size(); ++i)
        QCOMPARE(GetLocalIp(i), entries.at(i));
    QCOMPARE(GetLocalIp(-1), QByteArray());
    QCOMPARE(GetLocalIpText(), text);
}

void TestTools::addressText_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("zero bytes written 0") << "10.0.0.0" << QByteArray("10.0.0.0");
    QTest::newRow("all zero") << "0.0.0.0" << QByteArray("0.0.0.0");
    QTest::newRow("no leading zeros") << "1.2.34.5" << QByteArray("1.2.34.5");
    // Four different bytes show up a reversed order, which would read 9.127.1.255.
    QTest::newRow("first byte first") << "255.1.127.9" << QByteArray("255.1.127.9");
    QTest::newRow("largest") << "255.255.255.255" << QByteArray("255.255.255.255");
}

void TestTools::addressText()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, text);
    const QHostAddress ip(address);
    // With a single address there is no separator, so both functions must give the same text.
    tools::setAddressSource([ip] { return QList<QHostAddress>{ip}; });
    QCOMPARE(GetLocalIp(0), text);
    QCOMPARE(GetLocalIpText(), text);
}

void TestTools::askedAfreshEachCall()
{
    QList<QHostAddress> list = addresses({"192.168.1.10"});
    int calls = 0;
    // Captured by reference, so the edits to the list below reach the source without installing it
    // again.
    tools::setAddressSource([&list, &calls] {
        ++calls;
        return list;
    });
    QCOMPARE(GetLocalIpText(), QByteArray("192.168.1.10"));
    QCOMPARE(GetLocalIpText(), QByteArray("192.168.1.10"));
    list.prepend(QHostAddress(QStringLiteral("10.0.0.7")));
    QCOMPARE(GetLocalIpText(), QByteArray("10.0.0.7 / 192.168.1.10"));
    list.clear();
    QCOMPARE(GetLocalIp(0), QByteArray());
    QCOMPARE(GetLocalIpText(), QByteArray());
    // Five calls were made above, and each has to ask the source at least once; asking more often
    // is allowed.
    QVERIFY(calls >= 5);

    // nullptr puts the machine's own list back.
    tools::setAddressSource(nullptr);
    const QList<QHostAddress> system = tools::systemAddresses();
    // first() must not be called on an empty list, and a machine without addresses gives an empty
    // text.
    QCOMPARE(GetLocalIp(0), system.isEmpty() ? QByteArray() : system.first().toString().toLatin1());
}

void TestTools::systemAddresses()
{
    const QList<QHostAddress> list = tools::systemAddresses();
    // Once a loopback address has been seen, any other address fails the test: loopback ones come
    // last.
    bool seenLoopback = false;
    for (const QHostAddress &ip : list) {
        QCOMPARE(ip.protocol(), QAbstractSocket::IPv4Protocol);
        if (ip.isLoopback())
            seenLoopback = true;
        else
            QVERIFY2(!seenLoopback, qPrintable(ip.toString() + " after a loopback address"));
    }
    const auto lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    if (lo.isValid() && lo.flags().testFlag(QNetworkInterface::IsUp))
        QVERIFY(list.contains(QHostAddress(QHostAddress::LocalHost)));

    // The texts follow the same list, entry by entry.
    for (int i = 0; i < list.size(); ++i)
        QCOMPARE(GetLocalIp(i), list.at(i).toString().toLatin1());
    QCOMPARE(GetLocalIp(list.size()), QByteArray());
}

QTEST_GUILESS_MAIN(TestTools)
#include "test_tools.moc"
