// What a client learns of its room from what its hub sends: the members line a hub sends a joiner,
// then the join and leave notices that follow it. It only looks at the bytes; it changes nothing
// and shows nothing (the window shows the Members it keeps).
//
// From a connection's start, lines (each ended by CR LF, kept across reads while unfinished, at
// most kMaxLineBytes) are looked at for the members line, which a hub sends after its past-log
// block, before it relays anything to the joiner. The lines of a block are not the room as it is
// now: a members line seen before the block's marker line is forgotten when the marker comes.
// Once this client's own join notice comes back, the members line that came before it stands.
// After the members line, each piece of a read between CR LF pairs (and the last, unfinished one)
// that is exactly one or more notices (notices::parseRun) adds the members that joined and removes
// those that left. Anything else, a chat line that imitates a notice included, is nobody's arrival.
// A hub that sends no members line (one that does not know its members) leaves the list unknown:
// known() stays false and nothing is tracked.
//
// The connection's end empties the list: a client that is not connected is in no room.
#pragma once

#include "core/chat/members.h"

#include <QByteArray>
#include <QObject>

class MemberWatch : public QObject {
    Q_OBJECT
public:
    explicit MemberWatch(QObject *parent = nullptr) : QObject(parent) {}

    Members &members() { return m_members; }
    const Members &members() const { return m_members; }
    // The hub told this connection who is here.
    bool known() const { return m_state == State::Tentative || m_state == State::Tracking; }

    // A connection started; ownJoin is the join notice this client sent on it.
    void connectionStarted(const QByteArray &ownJoin);
    // A text read on the connection, as it came.
    void take(const QByteArray &text);
    void connectionEnded();

    static constexpr qsizetype kMaxLineBytes = 64 * 1024;

signals:
    // known() changed.
    void knownChanged(bool known);

private:
    enum class State { Off, Waiting, Tentative, Tracking, Unknown };
    void setState(State state);
    void waitingLine(const QByteArray &line);
    void track(QByteArrayView piece);

    Members m_members;
    State m_state = State::Off;
    QByteArray m_ownJoin;
    QByteArray m_partial; // an unfinished line while waiting
    bool m_partialTooLong = false;
};
