// What the socket components share: the failure they report and its texts, the limits and times
// each listener and client is given (Limits), the bounds of a connection's queue and of the hub's
// read pause, the listen backlog, and the process's descriptor limit.
//
// Failures. The components never throw: an operation that fails returns a SocketFailure, and a
// failure found on a connection is told by the owner's error signal with one. Texts: apiErrorText
// ("'bind' API でWindows ソケットエラー: Address already in use (98)"), asyncErrorText ("非同期ソケ
// ットエラー 104"), "新しいソケットを作成できません" when no socket can be created, "使用中のソケットは
// 値を変更できません" when Port or Address is changed while active. The description is the system's
// text for the error number in the user's locale.
#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace sockets {

enum class ErrorEvent { General, Send, Receive, Connect, Disconnect, Accept };

// What failed: the kind, the system's error number behind it (0: none) and the component's text
// for it, as the user is to be shown it.
struct SocketFailure {
    ErrorEvent kind = ErrorEvent::General;
    int errorNumber = 0;
    QString text;
};

// The system's description of an error number in the user's locale, without trailing blanks,
// line breaks and full stops.
QString systemErrorDescription(int errorNumber);
QString apiErrorText(const char *api, int errorNumber);
QString asyncErrorText(int errorNumber);
QString busyText();
QString noSocketText();

// The port a connection or listener uses for a Port setting: its low 16 bits, as the setting is
// stored as a signed 32-bit number. kDefaultPort is the setting's value when none is written.
inline constexpr qint32 kDefaultPort = 1024;
constexpr quint16 portOf(qint32 setting) noexcept
{
    return quint16(quint32(setting) & 0xFFFF);
}

// A connection whose peer vanished (cable, sleep, a crashed machine) is noticed: keepalive probes
// after kKeepAliveIdleS idle seconds, every kKeepAliveIntervalS, kKeepAliveProbes of them, and
// unacknowledged data for kUserTimeoutMs ends the connection (ETIMEDOUT) as a failure.
inline constexpr int kKeepAliveIdleS = 10;
inline constexpr int kKeepAliveIntervalS = 5;
inline constexpr int kKeepAliveProbes = 3;
inline constexpr int kUserTimeoutMs = 30000;
struct DeadPeerTimes {
    int idleS = kKeepAliveIdleS;
    int intervalS = kKeepAliveIntervalS;
    int probes = kKeepAliveProbes;
    int userTimeoutMs = kUserTimeoutMs;
};

// A client's attempt that is not established within this time is abandoned and fails (ETIMEDOUT).
inline constexpr int kConnectTimeoutMs = 10000;

// The hard bound of a connection's queue. A client's connection whose queue holds more than this
// when a further text is handed to it is ended; a hub's connection past it is ended only while it
// takes fewer bytes than the floor below.
inline constexpr qsizetype kMaxQueuedBytes = 16 * 1024 * 1024;
// A hub's connection past this is ended whatever it takes: the heavy senders' reads wait at the
// soft mark, so only many light senders together, or a burst of texts the hub sends itself with
// no turn of the event loop between them, can put it there, and would otherwise grow it without
// limit.
inline constexpr qsizetype kQueueCeilingBytes = 2 * kMaxQueuedBytes;
// The hub's reads from the senders that fill the queues wait while a connection's queue is past
// kPauseReadsBytes (the soft mark), until it is down to kResumeReadsBytes, for as long as that
// connection takes at least the floor.
inline constexpr qsizetype kPauseReadsBytes = 4 * 1024 * 1024;
inline constexpr qsizetype kResumeReadsBytes = 1024 * 1024;
// The floor: a connection past the soft mark that the network took fewer than
// kMinTakeBytesPerSecond from over the last kTakeWindowMs (a sliding window, counted in the bytes
// the peer acknowledged) is stalled. It holds the reads up no longer, and is ended once its queue
// is past the hard bound. The window is long because what a real path takes comes in bursts: a
// shaped or lossy link acknowledges nothing for a second or more, then a burst; judged over half a
// second, readers well above the floor were ended. A connection is judged only once it has been
// past the soft mark for a whole window.
inline constexpr qint64 kMinTakeBytesPerSecond = 64 * 1024;
inline constexpr int kTakeWindowMs = 5000;
// Whose reads wait. While a connection holds the reads up, the hub stops reading only from the
// senders that fill the queues: those it read at least kHeavySenderBytes from over the last one to
// two kSenderWindowMs, or, while a queue that holds the reads is past the hard bound, at least
// kBusySenderBytes. The others are read on, so a short line still reaches every reader at once and
// only the flooder is slowed. A sender whose reads wait stays waiting until no connection holds
// the reads any more. Memory stays bounded: the queues share the relayed texts, and a queue past
// kQueueCeilingBytes is ended.
inline constexpr qsizetype kHeavySenderBytes = 64 * 1024;
inline constexpr qsizetype kBusySenderBytes = 4 * 1024;
inline constexpr int kSenderWindowMs = 1000;
// The first look: a connection from which the network has taken less than the floor's share of
// kTakeFirstLookMs (next to nothing) that long into its window, and nothing since it passed the
// soft mark, is idle, and holds the reads up no longer while its queue is under the hard bound, so
// a peer that never reads costs the heavy senders a first look, not a window. The look is long
// enough to see a step of a path that takes in steps (a receive window opening a few times a
// second); a shorter one found readers at 400 kB/s idle and let their queues grow to the bound.
// Idle is no verdict: it ends as soon as the connection takes bytes again, and only the whole
// window decides whether it is stalled. Never longer than the window.
inline constexpr int kTakeFirstLookMs = 500;
// A replay (a block sent as a connection's first text with sendReplay) counts against none of the
// queue's bounds; instead, a connection whose replay is not sent yet is ended (as past the bound)
// when the network took fewer bytes from it than the floor over a window of kReplayWindowMs: a
// joiner has that long to show it reads.
inline constexpr int kReplayWindowMs = 10000;
// Replays take their share of the event loop, never all of it: each time the network takes bytes
// from a connection whose replay is under way, it is sent at most kReplayBytesPerTurn divided among
// the thread's replays under way, but no less than kMinReplayChunkBytes nor more than
// kMaxReplayChunkBytes. Megabytes of replay to many joiners then go out a chunk each per turn, and
// a text read meanwhile is relayed within a turn or two instead of after all of them.
inline constexpr qsizetype kReplayBytesPerTurn = 16 * 1024 * 1024;
inline constexpr qsizetype kMinReplayChunkBytes = 64 * 1024;
inline constexpr qsizetype kMaxReplayChunkBytes = 1024 * 1024;
// How many connections one notification of the listener accepts at most.
inline constexpr int kMaxAcceptsPerTurn = 64;
// How many connections whose peers closed the hub ends in one turn at most.
inline constexpr int kMaxLeavesPerTurn = 64;

// The backlog a listening socket asks for: SOMAXCONN, or the kernel's net.core.somaxconn when that
// is larger. A small backlog drops a burst of connection requests, which the peers' systems then
// retry only after a second and more.
int listenBacklog();

// How long a gracefully closed connection is held for its peer to close too.
inline constexpr int kCloseLingerMs = 30000;

// The limits and times of one listener or client, the constants above unless changed, handed on to
// its connections and to the closes it leaves pending. Each component keeps its own (two hubs in
// one process may differ); a change applies from the next moment a value is looked at: the dead
// peer's times to connections made or accepted from then on, the rest at once.
struct Limits {
    DeadPeerTimes deadPeer;
    // The client's attempt (ClientSocket).
    int connectTimeoutMs = kConnectTimeoutMs;
    // The floor of what a backlogged connection takes, over its window, and the first look.
    qint64 minTakeBytesPerSecond = kMinTakeBytesPerSecond;
    int takeWindowMs = kTakeWindowMs;
    int takeFirstLookMs = kTakeFirstLookMs;
    // Replays: the joiner's window and the share of a turn.
    int replayWindowMs = kReplayWindowMs;
    qsizetype replayBytesPerTurn = kReplayBytesPerTurn;
    qsizetype minReplayChunkBytes = kMinReplayChunkBytes;
    qsizetype maxReplayChunkBytes = kMaxReplayChunkBytes;
    int closeLingerMs = kCloseLingerMs;

    // The same with every value in its range: no negative time or floor, windows, looks and
    // chunks of at least 1, the largest chunk no smaller than the least, the look no longer than
    // the window.
    Limits bounded() const;
    // A replay's share of a turn, with replaysUnderWay replays under way on the thread.
    qsizetype replayChunkBytes(int replaysUnderWay) const;
};

// Raises the process's soft limit of open descriptors toward its hard limit, up to
// kWantedDescriptors, so a hub can hold thousands of connections (the usual soft limit is 1024).
// Nothing in the program uses select(), so descriptor numbers above 1024 are safe.
inline constexpr quint64 kWantedDescriptors = 65536;
void raiseDescriptorLimit();

} // namespace sockets

Q_DECLARE_METATYPE(sockets::SocketFailure)
