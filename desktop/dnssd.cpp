// DNS-SD through the Avahi daemon; see dnssd.h.
//
// The daemon's objects (an entry group, a service browser) belong to this program's bus
// connection: the daemon frees them when the connection ends, and they vanish when the daemon
// does. Calls never start the daemon through bus activation: a daemon the user stopped stays
// stopped, and the call fails at once instead.
#include "desktop/dnssd.h"

#include "core/net/ipv4.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QTextBoundaryFinder>
#include <algorithm>

namespace dnssd {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Avahi");
const QString kServer = QStringLiteral("org.freedesktop.Avahi.Server");
const QString kEntryGroup = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
const QString kServiceBrowser = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");

constexpr int kInterfaceAny = -1; // AVAHI_IF_UNSPEC
constexpr int kProtocolInet = 0;  // AVAHI_PROTO_INET
constexpr int kGroupEstablished = 2;
constexpr int kGroupCollision = 3;
constexpr int kGroupFailure = 4;
// A resolve that the daemon has not answered by then is given up (the daemon's own gives up
// sooner).
constexpr int kCallTimeoutMs = 10000;
// Signals kept while the daemon has not yet told a new browser's path.
constexpr int kMaxEarlySignals = 256;
// TXT strings looked at in one service's record.
constexpr int kMaxTxtStrings = 64;

QDBusMessage avahiCall(const QString &path, const QString &interface, const QString &method,
                       const QVariantList &args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(kService, path, interface, method);
    m.setArguments(args);
    m.setAutoStartService(false);
    return m;
}

// Sends message and runs onReply(reply) in context's thread once the reply or an error is there.
template <typename OnReply>
void callAsync(QDBusConnection &bus, const QDBusMessage &message, QObject *context, OnReply onReply)
{
    // The watcher is a child of context: when context is destroyed first, the watcher goes with it
    // and onReply never runs on a dead object. A call that times out still reaches onReply, as an
    // error reply.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kCallTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, onReply] {
        // Deleted later and not here, because the watcher is still emitting the signal that runs
        // this lambda.
        watcher->deleteLater();
        onReply(watcher->reply());
    });
}

// Sends a call whose reply nobody needs.
void sendOnly(QDBusConnection &bus, QDBusMessage message)
{
    // Sent without waiting, and an error would go unnoticed; that suits Free, which the
    // destructors send too.
    message.setDelayedReply(false);
    bus.send(message);
}

bool isError(const QDBusMessage &reply)
{
    // Anything but a proper reply counts as an error, an invalid message included.
    return reply.type() != QDBusMessage::ReplyMessage;
}

// Tells an absent daemon or bus from a daemon that answered with an error. Publisher keeps quiet
// in the first case and waits for the daemon to register; Browser shows noDaemonText() for it.
bool daemonMissing(const QDBusMessage &reply)
{
    const QString n = reply.errorName();
    return n == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           n == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           n == QLatin1String("org.freedesktop.DBus.Error.Disconnected");
}

QString errorText(const QDBusMessage &reply)
{
    return plainText(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage(), 80);
}

void registerTypes()
{
    // The static makes this run once per process. Without the registration QtDBus could not
    // marshal the TXT list that addAndCommit() sends.
    static const bool done = [] {
        qDBusRegisterMetaType<QList<QByteArray>>();
        return true;
    }();
    (void)done;
}

} // namespace

// Cuts between graphemes, so neither a UTF-8 sequence nor a base with its marks is split and the
// result can be shorter than maxBytes. With maxBytes 7, three kana of 3 bytes each are cut to two,
// 6 bytes. When even the first grapheme is too long the result is empty.
QByteArray cutUtf8(const QString &text, int maxBytes)
{
    QByteArray whole = text.toUtf8();
    if (whole.size() <= maxBytes)
        return whole;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype cut = 0;
    for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
        if (QStringView(text).first(at).toUtf8().size() > maxBytes)
            break;
        cut = at;
    }
    return text.first(cut).toUtf8();
}

// maxChars counts graphemes, while the first cut counts UTF-16 units: for 80 at most 162 units are
// looked at. Control and format characters and line breaks become spaces, so text from the network
// stays on one line and cannot steer how it is displayed.
QString plainText(const QString &text, int maxChars)
{
    // Looked at only as far as can be shown: a long text costs no more than a short one.
    QString shown = text.first(qMin<qsizetype>(text.size(), qsizetype(maxChars) * 2 + 2));
    for (QChar &c : shown) {
        const auto cat = c.category();
        if (cat == QChar::Other_Control || cat == QChar::Other_Format || cat == QChar::Separator_Line ||
            cat == QChar::Separator_Paragraph)
            c = u' ';
    }
    // Whole characters only: a surrogate pair or a base with its marks stays together.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, shown);
    qsizetype cut = 0;
    int count = 0;
    for (qsizetype at = graphemes.toNextBoundary(); at > 0 && count < maxChars; at = graphemes.toNextBoundary()) {
        cut = at;
        ++count;
    }
    return shown.first(cut);
}

bool usableIPv4(const QString &address)
{
    const std::optional<quint32> v = ipv4::parse(address);
    if (!v)
        return false;
    const bool linkLocal = (*v >> 16) == 0xA9FE; // 169.254/16
    const bool multicastOrReserved = (*v >> 28) >= 0xE;
    return *v != 0 && !linkLocal && !multicastOrReserved;
}

// ---------------------------------------------------------------------------------------------
// Publisher

Publisher::Publisher(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus))
{
    registerTypes();
    // Without a bus there is no watcher, and create() returns at once as well, so announce()
    // merely records the wish.
    if (!m_bus.isConnected())
        return;
    m_watcher = new QDBusServiceWatcher(
        kService, m_bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        // The daemon's objects went with it.
        if (!m_group.isEmpty())
            m_bus.disconnect(kService, m_group, kEntryGroup, QStringLiteral("StateChanged"), this,
                             SLOT(groupStateChanged(QDBusMessage)));
        // No Free is sent, as nobody is there to take it. m_wanted stays set, so the service is
        // announced again when the daemon returns. The generation stays too; late replies to Reset
        // and AddService are dropped because their group no longer equals m_group.
        m_group.clear();
    });
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        if (m_wanted) {
            dropGroup();
            create();
        }
    });
}

Publisher::~Publisher()
{
    // The bus connection can be shared and outlive this object, so the group is freed explicitly
    // instead of being left until the connection ends.
    withdraw();
}

void Publisher::announce(const QString &instance, const QByteArray &type, quint16 port, const QList<QByteArray> &txt)
{
    QList<QByteArray> cutTxt;
    for (const QByteArray &t : txt)
        cutTxt.append(t.first(qMin<qsizetype>(t.size(), kMaxTxtBytes)));
    // The same service again stays as it is (renamed or not), without a gap on the network.
    if (m_wanted && instance == m_asked && type == m_type && port == m_port && cutTxt == m_txt)
        return;
    // Replies to calls made for the previous wish carry the old generation and are ignored from
    // here on; otherwise one of them could commit or report a failure for the new service.
    ++m_generation;
    m_wanted = true;
    // m_asked keeps the name as given for the comparison above, while m_name is the one sent and
    // can change in rename(). Comparing with m_name would announce a renamed service anew on every
    // call.
    m_asked = instance;
    m_name = QString::fromUtf8(cutUtf8(instance, kMaxLabelBytes));
    m_type = type;
    m_port = port;
    m_txt = cutTxt;
    m_renames = 0;
    // An existing group is emptied and used again. While a group is still being created nothing
    // more is needed: that reply calls addAndCommit(), which reads the fields just stored.
    if (!m_group.isEmpty()) {
        resetAndAdd();
    } else if (!m_creating) {
        create();
    }
}

// A create() still under way is not cancelled: its reply finds m_wanted false and frees the new
// group. If announce() is called before that reply, the group is used for the new wish instead.
void Publisher::withdraw()
{
    ++m_generation;
    m_wanted = false;
    dropGroup();
}

void Publisher::dropGroup()
{
    if (m_group.isEmpty())
        return;
    // Unsubscribing needs the path, so it comes before m_group is cleared.
    m_bus.disconnect(kService, m_group, kEntryGroup, QStringLiteral("StateChanged"), this,
                     SLOT(groupStateChanged(QDBusMessage)));
    sendOnly(m_bus, avahiCall(m_group, kEntryGroup, QStringLiteral("Free")));
    m_group.clear();
}

void Publisher::create()
{
    if (!m_bus.isConnected())
        return;
    m_creating = true;
    callAsync(m_bus, avahiCall(QStringLiteral("/"), kServer, QStringLiteral("EntryGroupNew")), this,
              [this](const QDBusMessage &reply) {
                  m_creating = false;
                  if (isError(reply)) {
                      // Without a daemon the wish waits for it to appear.
                      if (m_wanted && !daemonMissing(reply))
                          emit failed(errorText(reply));
                      return;
                  }
                  // A reply without arguments gives an empty path here, and nothing further
                  // happens.
                  const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
                  if (path.isEmpty())
                      return;
                  // While the call was out the wish may have ended, or another create(), started
                  // when the daemon registered, may have filled m_group. This group is then
                  // surplus and is given back, or the daemon would hold it until the connection
                  // ends.
                  if (!m_wanted || !m_group.isEmpty()) {
                      sendOnly(m_bus, avahiCall(path, kEntryGroup, QStringLiteral("Free")));
                      return;
                  }
                  m_group = path;
                  // Subscribed before anything is added, so the state change that follows Commit
                  // cannot be missed.
                  m_bus.connect(kService, m_group, kEntryGroup, QStringLiteral("StateChanged"), this,
                                SLOT(groupStateChanged(QDBusMessage)));
                  addAndCommit();
              });
}

void Publisher::resetAndAdd()
{
    // The new entries go in only once the old ones are out: the reply says they are.
    const quint64 generation = m_generation;
    const QString group = m_group;
    callAsync(m_bus, avahiCall(group, kEntryGroup, QStringLiteral("Reset")), this,
              [this, generation, group](const QDBusMessage &reply) {
                  // Both checks are needed: announce() and withdraw() change the generation, while
                  // a daemon restart changes only the group.
                  if (generation != m_generation || group != m_group)
                      return;
                  if (isError(reply))
                      emit failed(errorText(reply));
                  else
                      addAndCommit();
              });
}

void Publisher::addAndCommit()
{
    const quint64 generation = m_generation;
    const QString group = m_group;
    // D-Bus goes by the exact argument types, here iiussssqaay. The 0u is unsigned for that
    // reason, and fromValue keeps the port's own type; a port passed as a plain int would go out
    // as a 32-bit i and not match the method.
    QVariantList args{kInterfaceAny,
                      kProtocolInet,
                      0u,
                      m_name,
                      QString::fromUtf8(m_type),
                      QString(),
                      QString(),
                      QVariant::fromValue(m_port),
                      QVariant::fromValue(m_txt)};
    callAsync(m_bus, avahiCall(group, kEntryGroup, QStringLiteral("AddService"), args), this,
              [this, generation, group](const QDBusMessage &reply) {
                  if (generation != m_generation || group != m_group)
                      return;
                  // A name collision is not final: rename() fetches another name and comes back
                  // here through resetAndAdd(). Other errors end the attempt.
                  if (isError(reply)) {
                      // A service of this name is registered already on this machine.
                      if (reply.errorName() == QLatin1String("org.freedesktop.Avahi.CollisionError"))
                          rename();
                      else
                          emit failed(errorText(reply));
                      return;
                  }
                  callAsync(m_bus, avahiCall(group, kEntryGroup, QStringLiteral("Commit")), this,
                            [this, generation](const QDBusMessage &committed) {
                                // A successful Commit only starts the registration. That the name
                                // is in use on the network is known from the StateChanged signal,
                                // so established is emitted in groupStateChanged() and not here.
                                if (generation == m_generation && isError(committed))
                                    emit failed(errorText(committed));
                            });
              });
}

// Collisions can repeat: rename(), resetAndAdd() and addAndCommit() form a loop that runs until a
// name is free or the limit is reached. Each round asks for an alternative to the current m_name,
// not to the first one, so the names move on, as from "Hub #2" to "Hub #3".
void Publisher::rename()
{
    // With a limit of N, N alternatives are tried and the next collision fails. The count starts
    // again only when announce() takes a new wish.
    if (++m_renames > kMaxRenames) {
        emit failed(QStringLiteral("名前が衝突しました: %1").arg(plainText(m_name)));
        return;
    }
    const quint64 generation = m_generation;
    callAsync(m_bus, avahiCall(QStringLiteral("/"), kServer, QStringLiteral("GetAlternativeServiceName"), {m_name}),
              this, [this, generation](const QDBusMessage &reply) {
                  if (generation != m_generation || !m_wanted || m_group.isEmpty())
                      return;
                  if (isError(reply)) {
                      emit failed(errorText(reply));
                      return;
                  }
                  m_name = QString::fromUtf8(cutUtf8(reply.arguments().value(0).toString(), kMaxLabelBytes));
                  resetAndAdd();
              });
}

void Publisher::groupStateChanged(const QDBusMessage &message)
{
    // A signal of an earlier group can still arrive, hence the path check. The signature "is"
    // makes sure the state and the error text read below have the expected types.
    if (message.path() != m_group || !m_wanted || message.signature() != QLatin1String("is"))
        return;
    const int state = message.arguments().value(0).toInt();
    // The states before these, uncommitted and registering, need no reaction. A collision told
    // here was found on the network after Commit; one on this machine already shows in the reply
    // to AddService.
    if (state == kGroupEstablished)
        emit established(m_name);
    else if (state == kGroupCollision)
        rename();
    else if (state == kGroupFailure)
        emit failed(plainText(message.arguments().value(1).toString(), 80));
}

// ---------------------------------------------------------------------------------------------
// Browser

QString Browser::noBusText()
{
    return QStringLiteral("自動検索は使えません（システムのD-Busに接続できません）");
}

QString Browser::noDaemonText()
{
    return QStringLiteral("自動検索は使えません（avahi-daemon が動いていません）");
}

Browser::Browser(QByteArray type, QDBusConnection bus, QObject *parent)
    : QObject(parent), m_type(std::move(type)), m_bus(std::move(bus))
{
    registerTypes();
}

Browser::~Browser()
{
    // Frees the daemon's browser explicitly, since the bus connection can outlive this object.
    if (!m_browserPath.isEmpty())
        sendOnly(m_bus, avahiCall(m_browserPath, kServiceBrowser, QStringLiteral("Free")));
}

void Browser::start()
{
    // Runs once, so the watcher and the signal subscriptions are never doubled. Without a bus the
    // problem text is set and later calls change nothing.
    if (m_started)
        return;
    m_started = true;
    if (!m_bus.isConnected()) {
        setProblem(noBusText());
        return;
    }
    m_watcher = new QDBusServiceWatcher(
        kService, m_bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { lost(noDaemonText()); });
    // Covers a daemon that starts later or restarts: browse() asks for a new browser, because the
    // old one vanished with the old daemon.
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { browse(); });
    // Subscribed on every path before the browser exists: the daemon may send its first results
    // before its reply has told the path.
    for (const char *name : {"ItemNew", "ItemRemove", "Failure"})
        m_bus.connect(kService, QString(), kServiceBrowser, QString::fromLatin1(name), this,
                      SLOT(handle(QDBusMessage)));
    browse();
}

void Browser::lost(const QString &why)
{
    // Replies still on the way belong to the old browser and are dropped by this step. That is why
    // m_resolving can go straight to 0: those replies return before they count it down.
    ++m_generation;
    m_browserPath.clear();
    m_pendingBrowser = false;
    m_early.clear();
    m_entries.clear();
    m_toResolve.clear();
    m_resolving = 0;
    m_ignored = 0;
    m_problem = why;
    emit changed();
}

// Starts over with an empty list. Free has to go out before lost(), which clears the path; lost()
// with an empty text then serves as a plain reset and tells the listeners that the old entries are
// gone.
void Browser::browse()
{
    if (!m_browserPath.isEmpty())
        sendOnly(m_bus, avahiCall(m_browserPath, kServiceBrowser, QStringLiteral("Free")));
    lost(QString());
    m_pendingBrowser = true;
    // Taken after lost() has raised the generation; taken earlier, the reply would be thrown away
    // as out of date.
    const quint64 generation = m_generation;
    QVariantList args{kInterfaceAny, kProtocolInet, QString::fromUtf8(m_type), QString(), 0u};
    callAsync(m_bus, avahiCall(QStringLiteral("/"), kServer, QStringLiteral("ServiceBrowserNew"), args), this,
              [this, generation](const QDBusMessage &reply) {
                  if (generation != m_generation)
                      return;
                  m_pendingBrowser = false;
                  if (isError(reply)) {
                      m_early.clear();
                      setProblem(daemonMissing(reply)
                                     ? noDaemonText()
                                     : QStringLiteral("自動検索は使えません（%1）").arg(errorText(reply)));
                      return;
                  }
                  // Set before the kept signals are replayed: with an empty path handle() would
                  // discard them.
                  m_browserPath = reply.arguments().value(0).value<QDBusObjectPath>().path();
                  // The loop works on its own copy, because a replayed Failure leads to lost(),
                  // which clears m_early. It also empties m_browserPath, so handle() drops the
                  // signals left in the copy.
                  const QList<QDBusMessage> early = std::exchange(m_early, {});
                  for (const QDBusMessage &m : early)
                      handle(m);
              });
}

void Browser::handle(const QDBusMessage &message)
{
    if (m_browserPath.isEmpty()) {
        // The signals kept here can belong to other browsers on the same connection; the path
        // check sorts them out on replay. Signals beyond the limit are dropped.
        if (m_pendingBrowser && m_early.size() < kMaxEarlySignals)
            m_early.append(message);
        return;
    }
    // The subscription covers every path, so signals of another browser on this connection arrive
    // here too.
    if (message.path() != m_browserPath)
        return;
    if (message.member() == QLatin1String("ItemNew"))
        itemNew(message);
    else if (message.member() == QLatin1String("ItemRemove"))
        itemRemove(message);
    else if (message.member() == QLatin1String("Failure"))
        browserFailure(message);
}

namespace {

// The key of a service as the daemon names it; the same service on another interface is another.
QString keyOf(int interface, const QString &name, const QString &domain)
{
    // Interface 2, name "Hub" and domain "local" are joined by line feeds. The type is left out,
    // since one Browser asks for a single type.
    return QString::number(interface) + u'\n' + name + u'\n' + domain;
}

} // namespace

void Browser::itemNew(const QDBusMessage &message)
{
    // The signature guarantees the six arguments indexed below: interface, protocol, name, type,
    // domain and flags.
    if (message.signature() != QLatin1String("iisssu"))
        return;
    const QVariantList a = message.arguments();
    if (a[1].toInt() != kProtocolInet)
        return;
    const QString key = keyOf(a[0].toInt(), a[2].toString(), a[4].toString());
    // A repeated announcement leaves the entry alone, together with what has been resolved for it.
    if (m_entries.contains(key))
        return;
    // A service turned away is counted but not remembered: when room appears later it comes in
    // only if the daemon reports it again.
    if (m_entries.size() >= kMaxServices) {
        ++m_ignored;
        return;
    }
    Entry e;
    e.interface = a[0].toInt();
    e.name = a[2].toString();
    e.type = a[3].toString();
    e.domain = a[4].toString();
    m_entries.insert(key, e);
    m_toResolve.append(key);
    resolveMore();
}

void Browser::itemRemove(const QDBusMessage &message)
{
    if (message.signature() != QLatin1String("iisssu"))
        return;
    const QVariantList a = message.arguments();
    const auto it = m_entries.constFind(keyOf(a[0].toInt(), a[2].toString(), a[4].toString()));
    if (it == m_entries.cend())
        return;
    // Read before erase, which invalidates the iterator. Listeners are told only if the entry was
    // one that services() lists. A key still waiting in m_toResolve may stay there, as
    // resolveMore() skips keys without an entry.
    const bool shown = it->resolved && !it->service.address.isEmpty();
    m_entries.erase(it);
    if (shown)
        emit changed();
}

void Browser::browserFailure(const QDBusMessage &message)
{
    const QString why = plainText(message.arguments().value(0).toString(), 80);
    // lost() empties the list as well, and it stays empty until the daemon registers again and
    // browse() runs.
    lost(QStringLiteral("自動検索は使えません（%1）").arg(why));
}

// Keeps at most kMaxResolving calls open, so a crowded network does not flood the daemon.
// itemNew() and each current reply in resolved() call it, so a finished call makes way for the
// next key in arrival order.
void Browser::resolveMore()
{
    while (m_resolving < kMaxResolving && !m_toResolve.isEmpty()) {
        const QString key = m_toResolve.takeFirst();
        auto it = m_entries.find(key);
        // A service removed and announced again while it waited has its key in the queue twice;
        // the second is skipped here and takes up no slot.
        if (it == m_entries.end() || it->resolving || it->resolved)
            continue;
        it->resolving = true;
        ++m_resolving;
        const quint64 generation = m_generation;
        QVariantList args{it->interface, kProtocolInet, it->name, it->type, it->domain, kProtocolInet, 0u};
        // The lambda carries the key and not the iterator, because entries can come and go before
        // the reply arrives.
        callAsync(m_bus, avahiCall(QStringLiteral("/"), kServer, QStringLiteral("ResolveService"), args), this,
                  [this, key, generation](const QDBusMessage &reply) { resolved(key, generation, reply); });
    }
}

void Browser::resolved(const QString &key, quint64 generation, const QDBusMessage &reply)
{
    // Comes before the count goes down: lost() has set m_resolving to 0 already, and late replies
    // would push it below zero and let too many calls run at once.
    if (generation != m_generation)
        return;
    --m_resolving;
    auto it = m_entries.find(key);
    if (it != m_entries.end()) {
        it->resolving = false;
        // The signature fixes the positions used below: 6 is the address protocol, 7 the address,
        // 8 the port and 9 the TXT strings.
        if (isError(reply) || reply.signature() != QLatin1String("iissssisqaayu")) {
            // Gone before it could be resolved, or not answering: dropped until announced anew.
            m_entries.erase(it);
        } else {
            const QVariantList a = reply.arguments();
            it->resolved = true;
            Service &s = it->service;
            const QString address = a[7].toString();
            // Kept, so that it is not resolved again, but never shown: no IPv4 address to reach,
            // or port 0, which no hub can listen on.
            if (a[6].toInt() == kProtocolInet && usableIPv4(address) && a[8].toUInt() != 0) {
                s.name = plainText(it->name);
                s.address = address;
                s.port = quint16(a[8].toUInt());
                // The counter only rises, so a higher number means resolved later; services()
                // relies on it to choose between duplicates and to sort.
                s.order = ++m_order;
                const QDBusArgument txt = a[9].value<QDBusArgument>();
                txt.beginArray();
                for (int n = 0; !txt.atEnd(); ++n) {
                    QByteArray item;
                    txt >> item;
                    // The string has been read by now, so skipping it still moves on; skipping
                    // before the read would leave atEnd() false for good. Strings past the limit
                    // are read and ignored.
                    if (n >= kMaxTxtStrings || item.size() > kMaxTxtBytes)
                        continue;
                    // Takes what follows the prefix, so "name=Hub" gives "Hub". When a key occurs
                    // twice the later string wins.
                    const auto value = [&](const char *prefix) {
                        return plainText(QString::fromUtf8(item.mid(qstrlen(prefix))));
                    };
                    if (item.startsWith("name="))
                        s.userName = value("name=");
                    else if (item.startsWith("enc="))
                        s.encoding = value("enc=");
                }
                txt.endArray();
                emit changed();
            }
        }
    }
    // Also reached after an error or for a service removed meanwhile: the call is over in each
    // case and its slot is free.
    resolveMore();
}

// Entries without an address are those that did not qualify in resolved(). Of duplicates the one
// resolved last is kept: with orders 3 and 7 the entry with 7 stays. The list is built anew on
// each call, newest first.
QList<Service> Browser::services() const
{
    QList<Service> list;
    for (const Entry &e : m_entries) {
        if (!e.resolved || e.service.address.isEmpty())
            continue;
        // The same hub seen on two interfaces is listed once.
        const auto same = [&](const Service &s) {
            return s.name == e.service.name && s.address == e.service.address && s.port == e.service.port;
        };
        const auto found = std::find_if(list.begin(), list.end(), same);
        if (found == list.end())
            list.append(e.service);
        else if (found->order < e.service.order)
            *found = e.service;
    }
    // Each resolve takes its own number, so no two entries tie and the result does not depend on
    // the order in which m_entries is walked.
    std::sort(list.begin(), list.end(), [](const Service &a, const Service &b) { return a.order > b.order; });
    return list;
}

// Unlike lost(), this leaves the entries and the generation alone; both callers reach it while the
// list is still empty.
void Browser::setProblem(const QString &problem)
{
    m_problem = problem;
    emit changed();
}

} // namespace dnssd
