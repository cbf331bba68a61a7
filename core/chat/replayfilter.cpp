// What a client shows and keeps of a hub's past-log replay; see replayfilter.h.
#include "core/chat/replayfilter.h"

#include "core/chat/notices.h"
#include "core/text/crlf.h"
#include "core/text/sjis.h"

#include <cstring>

namespace {

const QByteArray &markerLine()
{
    static const QByteArray marker = sjis::fromUnicode(QStringLiteral("▲ここまでが過去ログです。")) + "\r\n";
    return marker;
}

QByteArrayView cutAtZero(const QByteArray &line)
{
    const qsizetype zero = line.indexOf('\0');
    return zero < 0 ? QByteArrayView(line) : QByteArrayView(line).first(zero);
}

} // namespace

QByteArray ReplayFilter::unheardMembersLine(const QByteArray &text)
{
    if (!m_membersLinePending || text.isEmpty())
        return text;
    m_membersLinePending = false;
    const qsizetype end = text.indexOf("\r\n");
    if (end < 0 || !notices::parseMembersLine(QByteArrayView(text).first(end)))
        return text;
    return text.mid(end + 2);
}

ReplayFilter::ReplayFilter(QObject *parent) : QObject(parent)
{
    m_quiet.setSingleShot(true);
    connect(&m_quiet, &QTimer::timeout, this, [this] { releaseHeld(); });
}

QByteArray ReplayFilter::heardForm(const QByteArray &text)
{
    if (!text.contains('\r') && !text.contains('\0'))
        return text;
    QByteArray out;
    out.reserve(text.size());
    for (const QByteArray &line : crlf::split(text))
        out.append(cutAtZero(line));
    return out;
}

int ReplayFilter::heardLines(QByteArrayView heard, const QList<QByteArray> &lines)
{
    if (heard.isEmpty())
        return 0;
    QList<qsizetype> prefix; // bytes of the first i + 1 lines
    prefix.reserve(lines.size());
    qsizetype total = 0;
    for (const QByteArray &line : lines)
        prefix.append(total += line.size());
    qsizetype budget = kMaxCompareBytes;
    int best = 0;
    // The most lines first: the lines said while this client was away come last in the block.
    for (int j = int(lines.size()); j >= 1 && best == 0; --j) {
        if (prefix[j - 1] == 0)
            break;
        // An empty line ends where the line before it does: that one is tried next.
        if (lines[j - 1].isEmpty())
            continue;
        // The last bytes of the first j lines against the last bytes heard, a line at a time.
        qsizetype left = qMin(prefix[j - 1], heard.size());
        qsizetype at = heard.size();
        bool same = true;
        for (int i = j - 1; left > 0; --i) {
            const QByteArray &line = lines[i];
            const qsizetype n = qMin(left, line.size());
            if (std::memcmp(line.constData() + line.size() - n, heard.data() + at - n, size_t(n)) != 0) {
                same = false;
                break;
            }
            left -= n;
            at -= n;
            if ((budget -= n) < 0)
                return 0;
        }
        if (same)
            best = j;
    }
    // Empty lines after the run leave no trace in what was heard; they were heard with it.
    while (best > 0 && best < lines.size() && lines[best].isEmpty())
        ++best;
    return best;
}

void ReplayFilter::connectionStarted(const QByteArray &hub, const QByteArray &joinNotice)
{
    if (hub != m_hub) {
        // Another hub's lines are no guide to what this one replays.
        m_hub = hub;
        m_heardBase += m_heard.size();
        m_heard.clear();
        m_paneStart = m_heardBase;
        m_markerInPane = false;
        m_markerStored = false;
    }
    releaseHeld();
    m_holding = true;
    m_membersLinePending = true;
    m_joinNotice = joinNotice;
    m_quiet.start(m_quietMs);
}

void ReplayFilter::take(const QByteArray &text)
{
    if (!m_holding) {
        live(text);
        return;
    }
    m_heldSizes.append(text.size());
    m_heldBytes.append(text);
    const QByteArray &marker = markerLine();
    const auto lineStart = [this](qsizetype at) {
        return at == 0 || (at >= 2 && m_heldBytes[at - 2] == '\r' && m_heldBytes[at - 1] == '\n');
    };
    // Only what is new is looked at, with enough before it for a pattern that it completes.
    const qsizetype from = qMax<qsizetype>(0, m_scanned - qMax(marker.size(), m_joinNotice.size()) - 2);
    m_scanned = m_heldBytes.size();
    qsizetype at = m_heldBytes.indexOf(marker, from);
    // The marker starts a line of its own.
    while (at > 0 && !lineStart(at))
        at = m_heldBytes.indexOf(marker, at + 1);
    // The join notice coming back, unless it is a line of the block: a reconnection within the
    // same second sends the very notice the block may hold. A block's line starts a line and is
    // followed by CR LF; until the two bytes after it have come, that is not known.
    qsizetype join = -1;
    bool undecided = false;
    for (qsizetype p = m_joinNotice.isEmpty() ? -1 : m_heldBytes.indexOf(m_joinNotice, from); p >= 0;
         p = m_heldBytes.indexOf(m_joinNotice, p + 1)) {
        const qsizetype after = p + m_joinNotice.size();
        if (lineStart(p) && m_heldBytes.size() - after < 2) {
            undecided = true;
            break;
        }
        if (!lineStart(p) || m_heldBytes[after] != '\r' || m_heldBytes[after + 1] != '\n') {
            join = p;
            break;
        }
    }
    if (at >= 0 && (join < 0 || at < join)) {
        releaseBlock(at + marker.size());
        return;
    }
    if (join >= 0 || m_heldBytes.size() > kMaxHeldBytes) {
        releaseHeld();
        return;
    }
    // The rest of a block is on its way at once; the join notice alone, on its own line, is
    // shown after a short wait.
    m_quiet.start(undecided ? qMin(m_quietMs, kUndecidedMs) : m_quietMs);
}

void ReplayFilter::connectionEnded()
{
    releaseHeld();
}

void ReplayFilter::paneCleared()
{
    m_paneStart = m_heardBase + m_heard.size();
    m_markerInPane = false;
}

void ReplayFilter::releaseHeld()
{
    m_holding = false;
    m_quiet.stop();
    for (const QByteArray &text : takeHeld())
        live(text);
}

QList<QByteArray> ReplayFilter::takeHeld()
{
    QList<QByteArray> texts;
    texts.reserve(m_heldSizes.size());
    qsizetype at = 0;
    for (const qsizetype size : std::exchange(m_heldSizes, {})) {
        texts.append(m_heldBytes.mid(at, size));
        at += size;
    }
    m_heldBytes.clear();
    m_scanned = 0;
    return texts;
}

void ReplayFilter::releaseBlock(qsizetype blockEnd)
{
    m_holding = false;
    m_quiet.stop();
    const QByteArray &marker = markerLine();
    QList<QByteArray> lines = crlf::split(m_heldBytes.first(blockEnd - marker.size()));
    lines.removeLast(); // after the last line's CR LF, or the empty text
    for (QByteArray &line : lines)
        line = cutAtZero(line).toByteArray();

    // The text the block ends in, and what of it follows the block.
    const QList<QByteArray> held = takeHeld();
    int last = 0;
    qsizetype end = 0;
    while ((end += held[last].size()) < blockEnd)
        ++last;
    const QByteArray rest = held[last].last(end - blockEnd);

    const int heardCount = heardLines(m_heard, lines);
    qsizetype matched = 0;
    for (int i = 0; i < heardCount; ++i)
        matched += lines[i].size();
    const qint64 heardEnd = m_heardBase + m_heard.size();
    QByteArray pane, replay, shownBytes;
    bool stored = false;
    qint64 start = heardEnd - matched;
    for (int i = 0; i < lines.size(); ++i) {
        const bool heard = i < heardCount && start >= m_heardBase;
        const bool onScreen = heard && start >= m_paneStart;
        if (i < heardCount)
            start += lines[i].size();
        if (!onScreen) {
            pane.append(lines[i]).append("\r\n");
            shownBytes.append(lines[i]);
        }
        if (!heard) {
            if (stored)
                replay.append("\r\n");
            replay.append(lines[i]);
            stored = true;
        }
    }
    Piece piece;
    if (!pane.isEmpty() || !m_markerInPane) {
        pane.append(marker);
        m_markerInPane = true;
    }
    pane.append(rest);
    if (!pane.isEmpty())
        piece.pane = pane;
    if (stored || !m_markerStored) {
        if (stored)
            replay.append("\r\n");
        replay.append(marker.first(marker.size() - 2));
        m_markerStored = true;
        piece.replay = replay;
    }
    if (!rest.isEmpty())
        piece.live = rest;
    hear(shownBytes);
    hear(heardForm(unheardMembersLine(rest)));
    if (m_sink && (piece.pane || piece.replay || piece.live))
        m_sink(piece);
    for (int i = last + 1; i < held.size(); ++i)
        live(held[i]);
}

void ReplayFilter::live(const QByteArray &text)
{
    hear(heardForm(unheardMembersLine(text)));
    if (m_sink)
        m_sink(Piece{text, std::nullopt, text});
}

void ReplayFilter::hear(const QByteArray &heardBytes)
{
    m_heard.append(heardBytes);
    if (m_heard.size() > 2 * kHeardBytes) {
        const qsizetype drop = m_heard.size() - kHeardBytes;
        m_heard.remove(0, drop);
        m_heardBase += drop;
    }
}
