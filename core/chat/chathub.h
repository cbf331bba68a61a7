// The hub as a chat room: the listening socket, the relay of every text read to every connection,
// the past-log block for a client that joins, and the shutdown notice. It knows nothing of windows:
// it reads and adds to the conversation it is given, reads the past-log setting through a function, and
// reports what happened by signals, which its owner (the main window, or a headless host) shows.
//
// Events, in order, each inside one notification of the listening socket (the hub observes the
// socket's signals first, before any other observer of server()):
//  - listen(port): the socket binds; listening() (the owner takes over its window here, before the
//    socket listens); then it listens. A failed bind or listen is returned by listen().
//  - a client joins: when the past log is on, the block of the log's newest lines is sent to the
//    new connection first (nothing can reach it before); then accepted(connection). The block is
//    built once per log revision and setting and shared by every joiner until then (its bytes are
//    held once, however many joiners read it). It is sent as the joiner reads and does not count
//    against the queue's bounds; a joiner that takes less than the floor of the reads' flow
//    control over a replay window is ended (see ServerSocket).
//  - bytes arrived: the text read is added to the conversation as one entry (from the connection,
//    read from the network; its observers hear of it there), textLogged(connection, text),
//    then the text is sent on every connection, the sender's included, oldest first. Texts read
//    close together are relayed together (see kRelayNowBytes): the bytes and their order on every
//    connection are the same, each connection just gets them in fewer sends. A joiner gets none of
//    the texts already in its past-log block, and a leaving client all that were read before.
//  - connectionError(connection, failure): a notification or an operation on a connection failed;
//    failed() follows with its text (for a send the hub made, once its broadcast is done) and the
//    connection ends.
//  - connectionEnded(connection): a client left, or its connection failed; it is still listed.
//    Then, when the connection had named itself with a join notice and ended without its leave
//    notice (a reset, the dead-peer time, a crash) and leave notices are on, the hub adds and
//    relays the leave notice the client would have sent: its name and address text from its join
//    notice, the hub's timestamp (textLogged first, as for a text read).
//  - failed(message): an error to show (the socket's own text for it, or the first failed send of a
//    broadcast; the other connections still got the text). Nothing is thrown.
//  - stop(): every connection is closed gracefully, the last one first, with no signal; then the
//    listening socket.
// Members (members.h) follow the connections: listed at accept, named by a join notice sent as a
// connection's first text, forgotten at its end. With the members line on, a joiner gets it right
// after its past-log block (or first, without one), naming the other members (texts::membersLine);
// in a storm of joins it may go later, with the next text sent to it (kMembersLineHoldMs).
// Relayed bytes are never decoded, changed or split.
#pragma once

#include "core/chat/conversation.h"
#include "core/chat/members.h"
#include "core/net/sockets.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

class ChatHub : public QObject {
    Q_OBJECT
public:
    // Relaying costs a send on every connection, so texts read in quick succession are gathered
    // and relayed together. A text goes out at the end of its batch of reads (at once when
    // kRelayNowBytes have gathered), unless the hub is saturated by the rate of texts: the last
    // relay carried texts of several reads (they came faster than one relay each could go) and
    // took at least spacedRelayCostNs. Then the next waits until the time since that relay is
    // kRelayCostFactor times what it took, and never longer than maxRelayDelayMs. So one line in
    // a quiet room of thousands comes back as soon as it is sent on, however long a relay to
    // them all takes, and a conversation going back and forth pays no wait; in a room of
    // thousands trickled into by short texts the spacing bounds the share of the hub's time the
    // sends take (a timer could not wait less than a millisecond, so cheaper relays never wait).
    static constexpr qsizetype kRelayNowBytes = 4096;
    static constexpr qint64 kSpacedRelayCostNs = 1000000;
    static constexpr int kRelayCostFactor = 4;
    static constexpr int kMaxRelayDelayMs = 50;
    // This hub's, for tests.
    int maxRelayDelayMs() const { return m_maxRelayDelayMs; }
    void setMaxRelayDelayMs(int msecs) { m_maxRelayDelayMs = qMax(0, msecs); }
    qint64 spacedRelayCostNs() const { return m_spacedRelayCostNs; }
    void setSpacedRelayCostNs(qint64 nsecs) { m_spacedRelayCostNs = qMax<qint64>(0, nsecs); }
    int relayCostFactor() const { return m_relayCostFactor; }
    void setRelayCostFactor(int factor) { m_relayCostFactor = qMax(0, factor); }
    // Whether the texts gathered wait for the spacing (not only for the end of their batch).
    bool relaySpaced() const { return m_relayTimer.isActive(); }

    // Each send to a peer that waits wakes it, which costs the hub more than the bytes. In a storm
    // of joins (a join within kJoinStormGapMs of the one before) a joiner's members line is held:
    // it goes out with the next text the joiner is sent (one send, the same bytes in the same
    // order), or on its own once it has waited kMembersLineHoldMs. A join in a quiet room gets its
    // line at once.
    static constexpr int kJoinStormGapMs = 20;
    static constexpr int kMembersLineHoldMs = 300;
    // This hub's, for tests.
    void setJoinStormGapMs(int msecs) { m_joinStormGapMs = qMax(0, msecs); }
    void setMembersLineHoldMs(int msecs) { m_membersLineHoldMs = qMax(0, msecs); }
    // Members lines held and not sent yet.
    int heldMembersLines() const { return int(m_heldLines.size()); }

    // How many of the log's newest lines a joining client is sent, or nothing when the past log
    // is off. Asked at each join, so a changed setting counts from the next one.
    using PastLogSetting = std::function<std::optional<int>()>;

    // The hub keeps its log in conversation, which must outlive it.
    explicit ChatHub(Conversation &conversation, QObject *parent = nullptr);
    Conversation &conversation() { return m_log; }

    // The listening socket; its limits and times are the hub's (server().setLimits).
    sockets::ServerSocket &server() { return m_server; }
    const sockets::ServerSocket &server() const { return m_server; }

    void setPastLog(PastLogSetting setting) { m_pastLog = std::move(setting); }

    // Whether the hub speaks for a member that ended without its leave notice, and whether a
    // joiner is sent the members line; asked at each end and each join. Both off until set.
    struct Presence {
        bool leaveNotices = false;
        bool membersLine = false;
    };
    using PresenceSetting = std::function<Presence()>;
    void setPresence(PresenceSetting setting) { m_presence = std::move(setting); }
    // Who is connected, by connection.
    Members &members() { return m_members; }
    const Members &members() const { return m_members; }

    // Listens on port (low 16 bits; 0 lets the system choose); see the events above. A start that
    // fails returns the socket's failure.
    std::optional<sockets::SocketFailure> listen(qint32 port);
    // Closes every connection and the listening socket; nothing when not listening.
    void stop();

    // The hub's own user's line: into the conversation as this copy's own, then broadcast.
    void say(const QByteArray &line);
    // Sends text on every connection, oldest first. A failed send ends that connection and the
    // rest still get the text; the first failure is reported by failed() once all have been tried.
    void broadcast(const QByteArray &text);
    // The shutdown notice naming hubAddress, with the current timestamp, to every connection.
    // It logs and closes nothing.
    void sendShutdownNotice(const QByteArray &hubAddress);

    // The past-log block for a client that joins now, or nothing when the past log is off, as the
    // pieces that joined make it: runs of kBlockPieceLines lines, numbered from the log's first line
    // ever, then the marker. The blocks of successive revisions share every piece whose lines did
    // not change, so joiners of different revisions hold one copy of most of the log, not one each.
    std::optional<QByteArrayList> pastLogPieces() const;
    static constexpr int kBlockPieceLines = 2048;
    // How many times a past-log block has been built (each a walk over the log's lines).
    quint64 pastLogBuilds() const { return m_blockBuilds; }

signals:
    void listening();
    void accepted(sockets::Connection *connection);
    void textLogged(sockets::Connection *connection, const QByteArray &text);
    void connectionError(sockets::Connection *connection, const sockets::SocketFailure &failure);
    void connectionEnded(sockets::Connection *connection);
    void failed(const QString &message);

private:
    void onAccept(sockets::Connection &connection);
    void onError(sockets::Connection &connection, const sockets::SocketFailure &failure);
    // Sends on one connection; a failure is returned, not reported by failed() from onError.
    std::optional<sockets::SocketFailure> sendOn(sockets::Connection &connection, const QByteArray &text);
    // The same for the bytes [from, to) of a text sent in parts.
    std::optional<sockets::SocketFailure> sendPartOn(sockets::Connection &connection, const QByteArray &text,
                                                     qsizetype from, qsizetype to);
    void onRead(sockets::Connection &connection);
    // A connection has ended: it is no member any more, and its leave is not silent.
    void memberEnded(sockets::Connection &connection);
    // A text of connection: into the conversation as its entry, told, then relayed.
    void logAndRelay(sockets::Connection &connection, const QByteArray &text);
    Presence presence() const { return m_presence ? m_presence() : Presence{}; }
    // Gathers a text read for relaying (see kRelayNowBytes).
    void relay(const QByteArray &text);
    // Relays what was gathered to the first `count` connections (-1: every one).
    void flushRelay(int count = -1);
    void sendToFirst(const QByteArray &text, int count);
    // Sends what was gathered and not relayed yet to one connection (one that is leaving).
    void sendPendingTo(sockets::Connection &connection);
    // Sends every members line still held, each on its own.
    void sendHeldLines();

    Conversation &m_log;
    PastLogSetting m_pastLog;
    PresenceSetting m_presence;
    Members m_members;
    // The last block built, for the log revision and line count it was built for, and its pieces of
    // numbered lines by the numbers they run from and to.
    mutable QByteArrayList m_block;
    mutable QHash<QPair<quint64, quint64>, QByteArray> m_blockPieces;
    mutable quint64 m_blockRevision = 0;
    mutable int m_blockLines = -1;
    mutable quint64 m_blockBuilds = 0;
    // Texts read and logged but not relayed yet, in read order.
    QList<QByteArray> m_pending;
    qsizetype m_pendingBytes = 0;
    QTimer m_relayTimer;
    QElapsedTimer m_sinceRelay; // since the last relay ended
    qint64 m_relayCostNs = 0;   // what it took
    int m_relayTexts = 0;       // and how many texts (reads) it carried
    qint64 m_spacedRelayCostNs = kSpacedRelayCostNs;
    int m_relayCostFactor = kRelayCostFactor;
    bool m_relayAtBatchEnd = false;
    int m_maxRelayDelayMs = kMaxRelayDelayMs;
    // Members lines held for joiners of a storm, by connection (see kMembersLineHoldMs).
    struct HeldLine {
        QPointer<sockets::Connection> connection;
        QByteArray line;
    };
    QHash<const sockets::Connection *, HeldLine> m_heldLines;
    QTimer m_heldLinesTimer;
    QElapsedTimer m_sinceJoin;
    int m_joinStormGapMs = kJoinStormGapMs;
    int m_membersLineHoldMs = kMembersLineHoldMs;
    // The connection the hub is sending on: its failure comes back as the send's value.
    const sockets::Connection *m_sendingTo = nullptr;
    sockets::ServerSocket m_server;
};
