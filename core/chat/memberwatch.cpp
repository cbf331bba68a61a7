// What a client learns of its room; see memberwatch.h.
#include "core/chat/memberwatch.h"

#include "core/chat/notices.h"
#include "core/text/sjis.h"

#include <QDateTime>

namespace {

const QByteArray &marker()
{
    static const QByteArray line = sjis::fromUnicode(QStringLiteral("▲ここまでが過去ログです。"));
    return line;
}

} // namespace

// Emits only when known() flips, so going from Tentative to Tracking is silent. The state is
// stored first, so a slot that asks known() gets the new answer.
void MemberWatch::setState(State state)
{
    const bool was = known();
    m_state = state;
    if (known() != was)
        emit knownChanged(known());
}

// Drops all that an earlier connection left, including a half-read line, before the new one is
// waited on.
void MemberWatch::connectionStarted(const QByteArray &ownJoin)
{
    m_ownJoin = ownJoin;
    m_partial.clear();
    m_partialTooLong = false;
    m_members.clear();
    setState(State::Waiting);
}

void MemberWatch::connectionEnded()
{
    m_partial.clear();
    m_members.clear();
    setState(State::Off);
}

// The state is looked at again for each piece, because one read may hold the members line, this
// client's join notice and later notices together.
void MemberWatch::take(const QByteArray &text)
{
    QByteArrayView rest(text);
    while (!rest.isEmpty()) {
        if (m_state == State::Off || m_state == State::Unknown)
            return;
        const qsizetype crlf = rest.indexOf(QByteArrayView("\r\n"));
        const QByteArrayView piece = crlf < 0 ? rest : rest.first(crlf);
        rest = crlf < 0 ? QByteArrayView() : rest.sliced(crlf + 2);
        if (m_state != State::Waiting) {
            // The marker counts only as a finished line and only while Tentative. Once Tracking,
            // the same text goes to track, which finds no notice in it.
            if (m_state == State::Tentative && crlf >= 0 && piece == QByteArrayView(marker())) {
                // What came before was a past-log block's: its members line is not the room's.
                m_members.clear();
                setState(State::Waiting);
                continue;
            }
            track(piece);
            continue;
        }
        // Waiting: whole lines only, an unfinished one kept for the next read.
        if (!m_partialTooLong)
            m_partial.append(piece.first(qMin(piece.size(), kMaxLineBytes + 1 - m_partial.size())));
        // The buffer may grow one byte past the limit, which tells a line of exactly 65536 bytes,
        // still accepted, from a longer one. After that nothing more is stored until the line's CR
        // LF.
        if (m_partial.size() > kMaxLineBytes)
            m_partialTooLong = true;
        if (crlf < 0) {
            // This client's own join notice back before any members line: the hub tells nothing.
            if (!m_partialTooLong) {
                // The notice may arrive joined to others, hence a run. If its timestamp is cut
                // short the comparison fails, and m_partial is kept so that the next read tries
                // again.
                if (const auto run = notices::parseRun(m_partial)) {
                    const std::optional<notices::Notice> own = notices::parse(m_ownJoin);
                    if (own && run->contains(*own)) {
                        m_partial.clear();
                        setState(State::Unknown);
                    }
                }
            }
            return;
        }
        // Both are emptied at every line end, so an overlong line is dropped whole and the next
        // starts afresh.
        const QByteArray line = std::exchange(m_partial, {});
        const bool tooLong = std::exchange(m_partialTooLong, false);
        if (!tooLong)
            waitingLine(line);
    }
}

void MemberWatch::waitingLine(const QByteArray &line)
{
    const std::optional<notices::MembersLine> ml = notices::parseMembersLine(line);
    if (!ml)
        return;
    // A line that counts 5 and shows 3 gives three named members and two without name or address;
    // remove later takes from the latter when no name matches.
    QList<Members::Member> list;
    for (const notices::Member &m : ml->shown)
        list.append({m.name, m.address, true, 0, false});
    // Those the line only counts cannot be told apart: they are listed by what the line says.
    for (int i = int(ml->shown.size()); i < ml->count; ++i)
        list.append({QByteArray(), QByteArray(), false, 0, false});
    // The list is filled before setState, so a slot on knownChanged(true) finds the members in
    // place.
    m_members.reset(list);
    setState(State::Tentative);
}

void MemberWatch::track(QByteArrayView piece)
{
    if (piece.isEmpty())
        return;
    const std::optional<QList<notices::Notice>> run = notices::parseRun(piece);
    if (!run)
        return;
    const std::optional<notices::Notice> own = notices::parse(m_ownJoin);
    for (const notices::Notice &n : *run) {
        if (n.kind == notices::Notice::Kind::Join) {
            // This client's own join is added like any other. It ends the Tentative state only if
            // name, address and timestamp all match what was sent.
            m_members.add({n.name, n.address, true, QDateTime::currentMSecsSinceEpoch(), false});
            if (m_state == State::Tentative && own && n == *own)
                setState(State::Tracking);
        } else {
            m_members.remove(n.name, n.address);
        }
    }
}
