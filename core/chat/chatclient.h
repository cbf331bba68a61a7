// The client as a unit: the one connection to the hub, the attempt (the user's or the
// reconnection's), the connect timeout, the automatic reconnection with its backoff, the steady
// rule, the join and leave notices, and what a hub's replay brings (ReplayFilter). It knows nothing
// of windows: it reads the name, the hub's address and port and the AutoReconnect setting from the
// chat state, sets the state's gMyIp when an attempt starts, and reports by signals, which its owner
// (the main window, or a test) shows.
//
// Events, in order:
//  - open() (the user's attempt) or a reconnection: attempting(automatic), then the connect request,
//    which does not wait. Any attempt still under way is abandoned: its outcome never arrives. An
//    attempt refused at once is over inside the call (as a failed one, below); one for which no
//    socket can be made at all throws an AppError with the socket's text from open() (a
//    reconnection's goes on instead).
//  - established: connected(again) (again: a reconnection; the owner keeps what it shows of the
//    conversation), then the join notice is sent. A connection that is not a reconnection starts
//    a new conversation: lines the owner showed before count as no longer shown.
//  - bytes arrived: once per connection, the first bytes (or steadyTime() without any) make it
//    steady: the attempts count from the first again and, after a reconnection, reconnected(stamp)
//    with the time the connection was made. Then the bytes, through the replay filter, as
//    received(piece), in the order they came.
//  - failed(kind, errorNumber, retrying): an attempt failed (kind Connect: refused, unreachable,
//    timed out after the connect timeout) or the connection did (send, receive, a reset). retrying:
//    nothing is for the user to do, the reconnection goes on (an automatic attempt) or will (a lost
//    connection with AutoReconnect on). A failed automatic attempt is followed by reconnecting()
//    (reconnectStopped() once AutoReconnect is off).
//  - the connection ends: what the replay filter held is received() first, then the leave notice
//    (with the name it joined with) is sent while the connection is still usable. Ended by close():
//    nothing more. Ended otherwise (the hub closed, reset or vanished): lost(); then, with
//    AutoReconnect on, once the socket is idle, reconnecting(attempt, delayMs).
//  - reconnecting(attempt, delayMs): attempt number attempt starts in delayMs (backoff.h), or
//    sooner by reconnectSoon(); reconnectStopped(): a waiting reconnection waits no more.
// Nothing is thrown from a notification or a timer: the socket's failures come as values.
// Who is in the room is what the hub tells: room() (memberwatch.h) looks at every text read, from
// the connection's start to its end.
// It never shows, decodes or changes a text: what the hub sends is passed on as it came (the replay
// filter only leaves out what was shown or stored before), and it sends nothing but the join and
// leave notices and what send() is given.
#pragma once

#include "core/chat/backoff.h"
#include "core/chat/chatstate.h"
#include "core/chat/memberwatch.h"
#include "core/chat/replayfilter.h"
#include "core/net/sockets.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class ChatClient : public QObject {
    Q_OBJECT
public:
    explicit ChatClient(ChatState &state, QObject *parent = nullptr);
    ~ChatClient() override;

    // The user's attempt to state.gServerIp on state.clientPort(); a reconnection that waits
    // waits no more.
    void open();
    // The role is left by the user's own command: nothing is tried again, an established
    // connection sends its leave notice and closes (no lost()), an attempt under way is abandoned.
    void close();
    // Sends text on the connection; whether the connection still stands afterwards (false:
    // nothing was sent, or the send failed and ended it).
    bool send(const QByteArray &text);
    bool isConnected() const { return m_socket.Active(); }

    // A waiting reconnection starts now (the machine woke, a network came up), unless one started
    // so less than soonGap() ago: then at the end of that gap, when its wait is longer.
    void reconnectSoon();
    // A waiting reconnection waits no more, and the attempts count from the first again.
    void stopReconnecting();
    // The AutoReconnect setting may have changed: turned off, a waiting reconnection stops.
    void settingsChanged();

    // The delays of the reconnection, before their random part (backoff::kFirstMs, kMostMs).
    void setReconnectDelays(int firstMs, int mostMs);
    // How long a connection must last to count as made without bytes (backoff::kSteadyMs).
    void setSteadyTime(int msecs) { m_steadyMs = qMax(0, msecs); }
    int steadyTime() const { return m_steadyMs; }
    // The least time between two attempts started by reconnectSoon (backoff::kSoonGapMs).
    void setSoonGap(int msecs) { m_soonGapMs = qMax(0, msecs); }
    int soonGap() const { return m_soonGapMs; }
    // How long what a connection brings first is held, at most, while neither the end of a past-log
    // block nor this client's own join notice has come (ReplayFilter::kHoldQuietMs).
    void setReplayHoldTime(int msecs) { m_replay.setHoldQuietTime(msecs); }
    // An attempt not established within this time fails as ETIMEDOUT (kConnectTimeoutMs): the
    // connection component's limits (socket().setLimits) with this timeout.
    void setConnectTimeout(int msecs);

    const QTimer &reconnectTimer() const { return m_reconnect; }
    // The number of the automatic attempt that is waiting or under way; 0 when none is.
    int reconnectAttempt() const { return m_reconnectAttempt; }
    // The connection was lost (not ended by close()) and no connection has been made since.
    bool isLost() const { return m_lost; }
    // The members of the room, as the hub told this connection.
    MemberWatch &room() { return m_room; }
    const MemberWatch &room() const { return m_room; }
    // The connection component, for what only it can say (its state, its connection).
    sockets::ClientSocket &socket() { return m_socket; }
    const sockets::ClientSocket &socket() const { return m_socket; }

signals:
    void attempting(bool automatic);
    void connected(bool again);
    void received(const ReplayFilter::Piece &piece);
    void reconnected(const QByteArray &timestamp);
    void failed(sockets::ErrorEvent kind, int errorNumber, bool retrying);
    void lost();
    void reconnecting(int attempt, int delayMs);
    void reconnectStopped();

private:
    // The one place that knows how the connection component reports.
    void wireSocket();
    void onConnected(sockets::Connection &socket);
    void onRead(sockets::Connection &socket);
    void onDisconnected(sockets::Connection &socket);
    void onError(sockets::ErrorEvent kind, int errorNumber);

    void startAttempt(bool automatic);
    void scheduleReconnect();
    void connectionSteady();
    bool autoReconnect() const;

    ChatState &m_state;
    ReplayFilter m_replay;
    MemberWatch m_room;
    QTimer m_reconnect;
    QTimer m_steady;
    QElapsedTimer m_lastSoon; // since reconnectSoon last started an attempt
    int m_reconnectFirstMs = backoff::kFirstMs;
    int m_reconnectMostMs = backoff::kMostMs;
    int m_reconnectAttempt = 0;
    int m_steadyMs = backoff::kSteadyMs;
    int m_soonGapMs = backoff::kSoonGapMs;
    QByteArray m_reconnectedStamp;   // the reconnection to mark once the connection is steady
    QByteArray m_joinedName;         // the name the connection joined with
    bool m_steadyPending = false;    // the connection has not proved steady yet
    bool m_automaticAttempt = false; // the attempt under way was started by the reconnection
    bool m_up = false;               // the connection was established and has not ended
    bool m_userClosing = false;      // close() is ending the connection
    bool m_lost = false;
    // Last: it goes first, while everything its events reach still exists.
    sockets::ClientSocket m_socket;
};
