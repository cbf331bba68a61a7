// Who is in the room: the members a hub knows by connection, or those a client's hub told it of.
//
// A hub's members are its connections, in the order they were accepted: accepted() lists one as a
// member without a name, shown by its peer's address; the connection's first text, when it is
// exactly a join notice (notices.h), names it with the notice's name and address text; a leave
// notice it sends later marks it leaving (it sent its own, so nothing need be said for it); ended()
// forgets it and says what it was. Names are what each peer claims: nothing checks them.
//
// A client's members are what it heard: reset() from a members line, add() for a join notice,
// remove() for a leave notice (the oldest member of that name and address text; same-name members
// are told apart by their address text; when none has them, one of those a members line only
// counted, if any, is the one that left).
//
// changed() follows every change of the list, once per call that changed it.
#pragma once

#include "core/chat/notices.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QObject>
#include <map>
#include <optional>

class Members : public QObject {
    Q_OBJECT
public:
    struct Member {
        QByteArray name;
        // The join notice's address text; for a member without a name, its peer's address.
        QByteArray address;
        bool named = false;
        // When this copy saw it come, in milliseconds since the epoch; 0: it was here before.
        qint64 sinceMs = 0;
        bool leaving = false;
    };

    explicit Members(QObject *parent = nullptr) : QObject(parent) {}

    int count() const { return int(m_members.size()); }
    // Every member, oldest first.
    QList<Member> list() const;
    // The named members that have not sent their leave notice, oldest first, as a members line
    // names them; except is left out. At most maxShown of them when that is not negative (a
    // members line names the first that fit its bound and counts the rest: announcedCount).
    QList<notices::Member> announced(const void *except = nullptr, qsizetype maxShown = -1) const;
    // How many announced() would give without a maximum, at once.
    qsizetype announcedCount() const { return m_announcedCount; }

    // The hub's side, by connection (key: the connection, only compared).
    void accepted(const void *key, const QByteArray &peerAddress);
    // A text the connection sent: its first names it when it is a join notice; a leave notice
    // (the whole text, or the end of it when it names the member as it joined) marks it leaving.
    void read(const void *key, QByteArrayView text);
    std::optional<Member> member(const void *key) const;
    std::optional<Member> ended(const void *key);

    // The client's side.
    void reset(const QList<Member> &members);
    void add(const Member &member);
    bool remove(const QByteArray &name, const QByteArray &address);
    void clear();

signals:
    void changed();

private:
    struct Entry {
        Member member;
        const void *key = nullptr;
        bool heard = false; // its first text has been read
    };
    static bool announces(const Member &m) { return m.named && !m.leaving; }
    std::map<quint64, Entry> m_members; // by arrival
    // The members announced() names, kept as they change: a hub whose joiners never name
    // themselves (a storm of bare connections) looks at none of them for each joiner.
    qsizetype m_announcedCount = 0;
    QHash<const void *, quint64> m_byKey;
    quint64 m_next = 0;
};
