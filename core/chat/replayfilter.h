// What a client shows and keeps of a hub's past-log replay, so that a client that joins again (by
// itself, renamed, or by hand) shows and stores no line twice because the hub replayed it. It
// changes nothing on the wire: it only looks at what arrives.
//
// The past-log block is the first text a newly accepted connection gets: lines, each followed by
// CR LF, then the marker "▲ここまでが過去ログです。" CR LF. So, from each connection's start, the
// bytes that arrive are held until it is clear whether they begin with a block:
//  - the marker (at the start of a line) arrives: the bytes up to its CR LF are the block;
//  - this client's own join notice comes back first (a hub relays it after the block; the same
//    notice as a line of the block, followed by CR LF, does not count), the connection ends,
//    nothing arrives for kHoldQuietMs (kUndecidedMs after the join notice on a line of its own),
//    or more than kMaxHeldBytes are held: there is no block, and what was held goes on as it came.
// A hub sends the block at once and the join notice back right after it, so the hold lasts about
// a round trip.
//
// Every text that arrives is remembered (the newest kHeardBytes of them, as one run of bytes with
// the CR LF pairs taken out and each line cut at its first zero byte, as a hub's block holds it).
// A block's lines that continue what was heard (the longest run of its first lines that ends where
// the heard bytes end, with the empty lines after it) were heard before: they are not stored again,
// and not shown again when the log pane still holds them (the pane was not cleared since). The rest
// are shown and stored, the file's copy marked as replayed. The marker is shown (and stored) only
// with lines of the block, or when the pane (the file, in this run) has none yet.
//
// The members line a hub sends right after the block (or first, without one) is shown and stored
// like any text, but not remembered as heard: it is no line of the hub's log, so no later block
// holds it.
//
// Each text that is released goes to the sink as a Piece, in the order the texts arrived.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

class ReplayFilter : public QObject {
    Q_OBJECT
public:
    struct Piece {
        std::optional<QByteArray> pane;   // an entry for the log pane
        std::optional<QByteArray> replay; // an entry for the day file, marked as replayed
        std::optional<QByteArray> live;   // an entry for the day file as it came
    };
    using Sink = std::function<void(const Piece &)>;

    explicit ReplayFilter(QObject *parent = nullptr);

    void setSink(Sink sink) { m_sink = std::move(sink); }
    // A connection to hub (its address and port) is established and joinNotice was sent on it.
    // What was heard from another hub is forgotten.
    void connectionStarted(const QByteArray &hub, const QByteArray &joinNotice);
    // A text read on the connection (an empty one too).
    void take(const QByteArray &text);
    // The connection ended: what is held goes on as it came.
    void connectionEnded();
    // The log pane was cleared: lines heard before are no longer on screen.
    void paneCleared();
    bool holding() const { return m_holding; }

    // Of a block's lines, how many of the first ones were heard before: the longest run of them
    // whose bytes (no line breaks) end where heard ends, heard being shorter than them or not,
    // with any empty lines that follow it; 0 when heard is empty. Comparing stops after
    // kMaxCompareBytes (runs of identical lines): the block then counts as not heard (0).
    static int heardLines(QByteArrayView heard, const QList<QByteArray> &lines);
    // A text as it is remembered: CR LF pairs taken out, each line cut at its first zero byte.
    static QByteArray heardForm(const QByteArray &text);

    static constexpr qsizetype kHeardBytes = 4 * 1024 * 1024;
    static constexpr qsizetype kMaxHeldBytes = 32 * 1024 * 1024;
    static constexpr qsizetype kMaxCompareBytes = 64 * 1024 * 1024;
    static constexpr int kHoldQuietMs = 1000;
    // The join notice on a line of its own, with nothing after it yet, is held this long.
    static constexpr int kUndecidedMs = 100;
    void setHoldQuietTime(int msecs) { m_quietMs = qMax(0, msecs); }

private:
    void releaseHeld();
    // The texts held, as they came; nothing is held afterwards.
    QList<QByteArray> takeHeld();
    void releaseBlock(qsizetype blockEnd);
    void live(const QByteArray &text);
    void hear(const QByteArray &heardBytes);
    // The first text released after a connection started, less a members line that begins it.
    QByteArray unheardMembersLine(const QByteArray &text);

    Sink m_sink;
    QTimer m_quiet;
    int m_quietMs = kHoldQuietMs;
    bool m_holding = false;
    QByteArray m_joinNotice;
    QByteArray m_hub;
    QByteArray m_heldBytes;       // the texts held, joined
    QList<qsizetype> m_heldSizes; // and their sizes, as they came
    qsizetype m_scanned = 0;      // how far m_heldBytes has been looked at
    // Heard bytes: m_heard holds those from absolute offset m_heardBase on; the pane shows what was
    // heard from m_paneStart on.
    QByteArray m_heard;
    qint64 m_heardBase = 0;
    qint64 m_paneStart = 0;
    bool m_markerInPane = false;
    bool m_markerStored = false;
    bool m_membersLinePending = false; // no text released on this connection yet
};
