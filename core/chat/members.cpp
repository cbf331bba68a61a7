// Who is in the room; see members.h.
#include "core/chat/members.h"

#include "core/chat/texts.h"
#include "core/text/sjis.h"

#include <QDateTime>

// Holds the room's members in a map ordered by arrival number, with a hash that leads from a
// connection to its number. On a hub a connection passes through accepted, read and ended. On a
// client, reset, add and remove edit the same map with entries that have no key. Both sides share
// m_announcedCount, which has to move whenever an entry starts or stops being named and not
// leaving, because announced trusts a zero and returns at once. Each change is complete before
// changed() is emitted, so a slot sees the new list.
QList<Members::Member> Members::list() const
{
    QList<Member> all;
    all.reserve(qsizetype(m_members.size()));
    for (const auto &[seq, entry] : m_members)
        all.append(entry.member);
    return all;
}

QList<notices::Member> Members::announced(const void *except, qsizetype maxShown) const
{
    QList<notices::Member> shown;
    if (m_announcedCount == 0)
        return shown;
    for (const auto &[seq, entry] : m_members) {
        if (maxShown >= 0 && shown.size() >= maxShown)
            break;
        // A client's entries all have a null key, so without the null test a call with no except
        // would leave every one of them out.
        if (announces(entry.member) && (except == nullptr || entry.key != except))
            shown.append({entry.member.name, entry.member.address});
    }
    return shown;
}

void Members::accepted(const void *key, const QByteArray &peerAddress)
{
    // A second insert for the same key would point the hash at a new entry and leave the first one
    // in the map with nothing to end it.
    if (m_byKey.contains(key))
        return;
    Entry entry;
    entry.key = key;
    entry.member.address = peerAddress;
    entry.member.sinceMs = QDateTime::currentMSecsSinceEpoch();
    m_byKey.insert(key, m_next);
    // m_next is not set back by reset or clear, so a number is not reused and map order stays
    // arrival order.
    m_members.emplace(m_next++, std::move(entry));
    emit changed();
}

void Members::read(const void *key, QByteArrayView text)
{
    const auto at = m_byKey.constFind(key);
    if (at == m_byKey.cend())
        return;
    Entry &entry = m_members.at(*at);
    Member &m = entry.member;
    // The first text uses up the chance to be named, whatever it holds: a connection that opens
    // with anything but a join notice stays unnamed.
    if (!std::exchange(entry.heard, true)) {
        const std::optional<notices::Notice> join = notices::parse(text);
        if (join && join->kind == notices::Notice::Kind::Join) {
            m.name = join->name;
            m.address = join->address;
            m.named = true;
            if (announces(m))
                ++m_announcedCount;
            emit changed();
            return;
        }
    }
    // Stopping at a member already leaving keeps a repeated leave notice from lowering the count
    // twice.
    if (!m.named || m.leaving)
        return;
    // The leave notice comes last, possibly read together with the member's last line.
    static const QByteArray sentence = sjis::fromUnicode(QStringLiteral("さんの接続が終了しました。("));
    // No leave notice lacks this sentence, so ordinary chat lines end here without being parsed.
    if (!text.contains(sentence))
        return;
    bool left = false;
    if (const std::optional<notices::Notice> n = notices::parse(text))
        left = n->kind == notices::Notice::Kind::Leave;
    if (!left) {
        const QByteArray own = texts::leaveNotice(m.name, m.address, {});
        // The last match is taken and parsed through to the end of the text, so a notice that is
        // quoted earlier or followed by a line break does not count.
        const qsizetype from = text.lastIndexOf(QByteArrayView(own));
        if (from >= 0) {
            const std::optional<notices::Notice> n = notices::parse(text.sliced(from));
            left = n && n->kind == notices::Notice::Kind::Leave;
        }
    }
    if (left) {
        m.leaving = true;
        --m_announcedCount;
        emit changed();
    }
}

std::optional<Members::Member> Members::member(const void *key) const
{
    const auto at = m_byKey.constFind(key);
    if (at == m_byKey.cend())
        return std::nullopt;
    return m_members.at(*at).member;
}

std::optional<Members::Member> Members::ended(const void *key)
{
    const auto at = m_byKey.constFind(key);
    if (at == m_byKey.cend())
        return std::nullopt;
    const auto entry = m_members.find(*at);
    Member gone = entry->second.member;
    // A member marked leaving was already taken off the count in read.
    if (announces(gone))
        --m_announcedCount;
    m_members.erase(entry);
    m_byKey.erase(at);
    emit changed();
    return gone;
}

void Members::reset(const QList<Member> &members)
{
    m_members.clear();
    m_byKey.clear();
    m_announcedCount = 0;
    for (const Member &m : members) {
        if (announces(m))
            ++m_announcedCount;
        Entry entry;
        entry.member = m;
        entry.heard = true;
        m_members.emplace(m_next++, std::move(entry));
    }
    emit changed();
}

void Members::add(const Member &member)
{
    if (announces(member))
        ++m_announcedCount;
    Entry entry;
    entry.member = member;
    entry.heard = true;
    m_members.emplace(m_next++, std::move(entry));
    emit changed();
}

bool Members::remove(const QByteArray &name, const QByteArray &address)
{
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
        const Member &m = it->second.member;
        if (m.named && m.name == name && m.address == address) {
            if (it->second.key)
                m_byKey.remove(it->second.key);
            // The hash and the count are settled before the erase, since m refers into the entry
            // being erased.
            if (announces(m))
                --m_announcedCount;
            m_members.erase(it);
            emit changed();
            return true;
        }
    }
    // A member a members line only counted may be the one that left.
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
        // The null key test spares a hub's connections that have not named themselves.
        if (!it->second.member.named && it->second.key == nullptr) {
            m_members.erase(it);
            emit changed();
            return true;
        }
    }
    return false;
}

void Members::clear()
{
    if (m_members.empty())
        return;
    m_members.clear();
    m_byKey.clear();
    m_announcedCount = 0;
    emit changed();
}
