// The bytes handed to one connection that the network has not taken yet, in order, sent with
// scatter lists as the peer reads. Texts are held as the caller's QByteArray, so a text relayed to
// many connections is held once. Internal to the socket components.
#pragma once

#include <QByteArray>
#include <QList>

namespace sockets {

class SendQueue {
public:
    qsizetype bytes() const { return m_queued; }
    bool isEmpty() const { return m_texts.isEmpty(); }
    // Appends text, of which the first `from` bytes are already sent (only a text handed to an
    // empty queue can have gone out in part).
    void append(const QByteArray &text, qsizetype from);
    // Sends as much as the network takes, or at most maxBytes when that is not negative. Returns 0,
    // or the error that stopped it.
    int sendTo(int fd, qsizetype maxBytes = -1);
    void clear();

private:
    QList<QByteArray> m_texts;
    qsizetype m_head = 0;     // first text not yet sent whole
    qsizetype m_headSent = 0; // bytes of that text already sent
    qsizetype m_queued = 0;
};

} // namespace sockets
