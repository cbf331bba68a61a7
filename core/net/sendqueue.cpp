// A connection's send queue; see sendqueue.h.
#include "core/net/sendqueue.h"
#include "core/net/socketio.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace sockets {
namespace {

constexpr int kMaxIovecs = 256;

} // namespace

// The offset counts only for an empty queue's first text: 100 bytes with from 30 give m_headSent
// 30 and m_queued 70.
void SendQueue::append(const QByteArray &text, qsizetype from)
{
    if (m_texts.isEmpty()) {
        m_head = 0;
        m_headSent = from;
    }
    m_texts.append(text);
    m_queued += text.size() - from;
}

int SendQueue::sendTo(int fd, qsizetype maxBytes)
{
    qsizetype budget = maxBytes < 0 ? m_queued : maxBytes;
    while (m_head < m_texts.size()) {
        if (budget <= 0)
            return 0;
        iovec iov[kMaxIovecs];
        int n = 0;
        qsizetype offered = 0;
        // Gathers texts until the list is full or the budget is covered; the last one may be
        // offered only in part.
        for (qsizetype i = m_head; i < m_texts.size() && n < kMaxIovecs && offered < budget; ++i, ++n) {
            const qsizetype from = (i == m_head) ? m_headSent : 0;
            const qsizetype len = qMin(m_texts[i].size() - from, budget - offered);
            iov[n].iov_base = const_cast<char *>(m_texts[i].constData() + from);
            iov[n].iov_len = size_t(len);
            offered += len;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(n);
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full socket buffer is no error: the rest stays queued for a later call.
        if (sent < 0)
            return io::wouldBlock(errno) ? 0 : errno;
        m_queued -= sent;
        budget -= sent;
        qsizetype left = sent;
        // Walks the head past what was taken: with texts of 10 and 20 bytes and 15 sent, the first
        // is dropped and m_headSent becomes 5.
        while (left > 0) {
            const qsizetype rest = m_texts[m_head].size() - m_headSent;
            if (left >= rest) {
                left -= rest;
                // Lets go of the text's data now, though its slot stays in the list until a later
                // cleanup.
                m_texts[m_head] = QByteArray();
                ++m_head;
                m_headSent = 0;
            } else {
                m_headSent += left;
                left = 0;
            }
        }
        if (sent == 0)
            return 0;
        // Drops the sent texts from the front of a queue that never quite empties.
        if (m_head >= 1024 && m_head * 2 >= m_texts.size()) {
            // m_headSent is kept, as it belongs to the text that now moves to index 0.
            m_texts.remove(0, m_head);
            m_head = 0;
        }
    }
    // Sent slots still count for isEmpty(), so the list is emptied here.
    clear();
    return 0;
}

void SendQueue::clear()
{
    m_texts.clear();
    m_head = 0;
    m_headSent = 0;
    m_queued = 0;
}

} // namespace sockets
