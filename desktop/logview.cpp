// The log view; see logview.h.
//
// The view holds only the number of the lines it shows, the caret, the selection, its top line
// and the layouts of the lines near the screen, keyed by line number. The scroll bar counts
// lines, not pixels: the height of every line is never needed, only of those on screen and of
// the screenful at the end (to know where the end is). A line's layout is made when it is first
// painted, measured or hit, and dropped when the view moves far from it or its width changes.
#include "desktop/logview.h"

#include "desktop/logviewaccessible.h"

#include "core/chat/texts.h"
#include "core/text/readable.h"
#include "core/text/sjis.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QToolTip>
#include <QWheelEvent>
#include <climits>

namespace {

constexpr int kMargin = 4;      // left and right of the text, as a plain text pane's
constexpr int kKeptAround = 48; // lines kept laid out above and below the screen

// The swap is one character for one, so columns and offsets counted on the unchanged line text
// still fit the result; textBetween() cuts by such columns after calling this.
QString withBreaks(QString text)
{
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

// Qt's own texts of a text pane's context menu, in the user's language.
QString menuText(const char *source, QKeySequence::StandardKey key)
{
    // The context is the one Qt's own text panes use, so the entry is translated by Qt's
    // catalogue. The tab makes QMenu set the shortcut text in its right-hand column.
    return QCoreApplication::translate("QWidgetTextControl", source) + u'\t' +
           QKeySequence(key).toString(QKeySequence::NativeText);
}

// The http:// and https:// addresses in a shown line: the scheme, then what a URL may hold, ending
// before closing punctuation that more likely ends the sentence than the address.
QList<QPair<int, int>> findLinks(const QString &text)
{
    // Static, so the pattern is built once: this runs for each line that is laid out.
    static const QRegularExpression link(QStringLiteral("\\bhttps?://[A-Za-z0-9\\-._~:/?#\\[\\]@!$&'()*+,;=%]+"),
                                         QRegularExpression::CaseInsensitiveOption);
    QList<QPair<int, int>> found;
    // A plain search spares most lines the regular expression.
    if (!text.contains(u"://"))
        return found;
    for (auto it = link.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString url = m.captured();
        // A closing bracket stays while the match holds as many opening ones. A match ending in
        // "a_(b))." loses the full stop, then one bracket (one opening against two closing), and
        // stops at "a_(b)", where the counts are equal.
        while (!url.isEmpty() && QStringLiteral(".,;:!?)]'").contains(url.back()) &&
               !(url.back() == u')' && url.count(u'(') >= url.count(u')')))
            url.chop(1);
        // The pattern accepts text that is no address, such as a scheme followed by punctuation
        // alone; strict parsing and the test for a host drop it.
        const QUrl parsed(url, QUrl::StrictMode);
        if (parsed.isValid() && !parsed.host().isEmpty())
            found.append({int(m.capturedStart()), int(url.size())});
    }
    // Pairs of start and length, counted in the text passed in. Trimming takes characters off the
    // end alone, so the start of the match still holds.
    return found;
}

} // namespace

// What the cache keeps for one line number. The height is that of the text's rows alone: the
// unread band is added by heightOf(), so the mark can come and go without a new layout.
struct LogView::Laid {
    QTextLayout layout;
    int height = 0;
    // Start and length in the layout's own text, which is the shown form of the line, not its
    // bytes.
    QList<QPair<int, int>> links;
    // paintEvent() compares this with the present name and searches the line again when they
    // differ, so a new name needs no new layout.
    QByteArray nameSeen; // the name the highlight was found for
    bool highlighted = false;
};

LogView::LogView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // Nothing can be typed into the view, so keys come as plain key events and not through an
    // input method.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    // With the bar there at all times the viewport's width does not depend on how many lines there
    // are. A bar that came and went would change the width and throw away the layouts.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_showTimer.setSingleShot(true);
    m_showTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_showTimer, &QTimer::timeout, this, [this] { showPending(); });
    // In milliseconds: about twenty scroll steps a second while the mouse is held outside the
    // view.
    m_autoScroll.setInterval(50);
    connect(&m_autoScroll, &QTimer::timeout, this, [this] { autoScroll(); });
    m_unreadClear.setSingleShot(true);
    m_unreadClear.setInterval(kUnreadClearMs);
    connect(&m_unreadClear, &QTimer::timeout, this, [this] { clearUnread(); });
    // The default opener. It is called through m_openLink, which mouseReleaseEvent() tests for
    // being set.
    m_openLink = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    // Without tracking, move events come only while a button is down, and the cursor could not
    // change over a link.
    viewport()->setMouseTracking(true);
    m_bar = new QPushButton(viewport());
    m_bar->setObjectName(QStringLiteral("btNewLines"));
    // A click on the button leaves the keyboard focus where it was.
    m_bar->setFocusPolicy(Qt::NoFocus);
    m_bar->setCursor(Qt::PointingHandCursor);
    m_bar->hide();
    // Moving the caret does not scroll, so the second call is needed; through setTop() it also
    // turns m_follow on and so hides the button.
    connect(m_bar, &QPushButton::clicked, this, [this] {
        moveCaretToEnd();
        scrollToEnd();
    });
    logview::installAccessibility();
    // The offsets are counted over the text of all shown lines, work that is skipped unless an
    // accessibility client is listening.
    connect(this, &LogView::selectionChanged, this, [this] {
        if (!QAccessible::isActive())
            return;
        QAccessibleTextCursorEvent caret(this, offsetOf(m_caret));
        QAccessible::updateAccessibility(&caret);
        if (hasSelection()) {
            QAccessibleTextSelectionEvent selection(this, offsetOf(selectionStart()), offsetOf(selectionEnd()));
            QAccessible::updateAccessibility(&selection);
        }
    });
    // Gives the view a conversation of its own, so the methods can use m_conversation without a
    // null test. It stands last because it ends in onCleared(), which needs the button made above.
    setConversation(nullptr);
}

// Cut here, while the members still exist: QObject would drop the connections only in its own
// destructor, when the members are already gone.
LogView::~LogView()
{
    for (const auto &c : m_links)
        disconnect(c);
}

// A conversation passed in stays the caller's and must outlive its use here; m_own holds just the
// empty one used for null. The old connections are cut first, so that nothing the replaced
// conversation does reaches the slots. Ending in onCleared() makes the lines already present count
// as shown, with the view at the end.
void LogView::setConversation(Conversation *conversation)
{
    for (const auto &c : m_links)
        disconnect(c);
    if (!conversation) {
        m_own = std::make_unique<Conversation>(Conversation::Bound::none());
        // Compared with m_own so that passing the view's own conversation back in does not destroy
        // it.
        conversation = m_own.get();
    } else if (conversation != m_own.get()) {
        m_own.reset();
    }
    m_conversation = conversation;
    m_links[0] = connect(conversation, &Conversation::added, this, &LogView::onAdded);
    m_links[1] = connect(conversation, &Conversation::dropped, this, &LogView::onDropped);
    m_links[2] = connect(conversation, &Conversation::cleared, this, &LogView::onCleared);
    onCleared();
}

QString LogView::displayText(const QByteArray &line)
{
    return readable::shown(line);
}

// Offsets and layouts both depend on the capped text, so both are thrown away and made again when
// next asked for. A negative cap counts as 0.
void LogView::setDisplayCap(int maxChars, const QString &note)
{
    m_maxShownChars = qMax(0, maxChars);
    m_capNote = note.isEmpty() ? QStringLiteral("…") : note;
    m_starts.clear();
    dropLayouts();
}

// The number is absolute: it stays with a line when older ones are dropped, and the index into the
// conversation is its distance from first(). Numbers outside the shown lines give an empty string.
// Callers rely on that for m_shownEnd, the empty row under the last line where the caret may
// stand.
QString LogView::lineText(quint64 number) const
{
    if (number < first() || number >= m_shownEnd)
        return QString();
    return readable::shownCapped(m_conversation->line(int(number - first())), m_maxShownChars, m_capNote);
}

// Takes an index from the first line held, not an absolute number; a negative index counts as 0,
// one past the shown lines gives an empty string.
QString LogView::shownText(int index) const
{
    return lineText(first() + quint64(qMax(0, index)));
}

// The flag decides in onAdded() whether the lines wait for the timer and may start the unread
// mark, or are shown at once.
void LogView::add(const QByteArray &text, bool batched)
{
    Conversation::Entry entry{text};
    entry.arrived = batched;
    m_conversation->add(entry);
}

void LogView::onAdded(const Conversation::Entry &entry, quint64 firstNumber, int lineCount)
{
    if (lineCount <= 0)
        return;
    // Once a mark is set later lines leave it alone, so it stays at the first unread line until it
    // is cleared.
    if (entry.arrived && !m_haveUnread && !windowActive()) {
        // The first line that came while the user was elsewhere.
        m_haveUnread = true;
        m_unreadFrom = firstNumber;
    }
    // Lines that arrive are gathered: a burst of them costs one layout and one paint instead of
    // one for each.
    if (entry.arrived) {
        scheduleShow();
        return;
    }
    // The copy's own line: shown at once, at the end, where the user looks after saying it.
    m_follow = true;
    showPending();
}

void LogView::scheduleShow()
{
    // A running timer is not started again; otherwise a steady stream of lines would put the
    // update off without end.
    if (m_showTimer.isActive())
        return;
    // Waits for what is left of the interval since the last update. With an interval of 100 ms, an
    // update 30 ms ago gives a wait of 70 ms and one 250 ms ago gives 0, the next turn of the
    // event loop. Before the first update the full interval counts as passed, so the wait is 0
    // too.
    const qint64 since = m_lastShown.isValid() ? m_lastShown.elapsed() : m_showIntervalMs;
    m_showTimer.start(int(qBound<qint64>(0, qint64(m_showIntervalMs) - since, qint64(m_showIntervalMs))));
}

// True while the conversation holds lines beyond m_shownEnd, that is, lines added but not yet
// taken into the view.
bool LogView::hasPending() const
{
    return m_shownEnd < first() + quint64(m_conversation->count());
}

int LogView::shownCount() const
{
    return int(m_shownEnd - first());
}

// Brings the view up to the conversation: by showUpTo() if there are new lines, or by setting the
// top again if old lines were dropped and nothing new came.
void LogView::showPending()
{
    m_showTimer.stop();
    // Moving the text now would shift it under the mouse, and showUpTo() would collapse the
    // selection to the end. When the view does not follow, new lines go in below without moving
    // anything, so they need not wait.
    if (m_selecting && m_follow) {
        // The user is selecting at the end: the view waits for the button's release.
        m_waitedForMouse = true;
        return;
    }
    const quint64 end = first() + quint64(m_conversation->count());
    // Only for drops without new lines; with new lines showUpTo() clears the flag and does the
    // layout once for both.
    if (end <= m_shownEnd && m_dropsToShow) {
        m_dropsToShow = false;
        m_lastShown.restart();
        if (m_follow)
            scrollToEnd();
        else
            setTop(m_topLine, m_topPixel);
        viewport()->update();
    }
    showUpTo(end);
}

// Takes the lines up to this number, itself not included, into the view. When following, the caret
// and selection go to the end and the view scrolls there; otherwise the text on screen stays and
// only the bar and the button change.
void LogView::showUpTo(quint64 end)
{
    if (end <= m_shownEnd)
        return;
    const quint64 was = m_shownEnd;
    m_dropsToShow = false;
    // The empty row after the last line becomes a line.
    m_cache.erase(was);
    // Must come before the calls below: offsets, endPos() and the end of the scroll range are all
    // worked out from it.
    m_shownEnd = end;
    m_lastShown.restart();
    tellAccessibility(was);
    if (m_follow) {
        m_anchor = m_caret = endPos();
        m_haveNew = false;
        scrollToEnd();
        emit selectionChanged();
    } else {
        // Set at the first update the user has not followed and kept through later ones, so the
        // button counts from there until the view reaches the end again.
        if (!m_haveNew) {
            m_haveNew = true;
            m_newFrom = was;
        }
        updateScrollBar();
        updateBar();
    }
    viewport()->update();
}

// A screen reader hears of new lines as text inserted at the end.
void LogView::tellAccessibility(quint64 shownFrom)
{
    if (!QAccessible::isActive())
        return;
    // Lines may have been dropped since the old end was noted, so the start is moved up to the
    // first line still held.
    const int from = offsetOf(Pos{qMax(shownFrom, first()), 0});
    QAccessibleTextInsertEvent inserted(this, from, textBetween(from, characterCount()));
    QAccessible::updateAccessibility(&inserted);
}

void LogView::onDropped(int)
{
    const quint64 f = first();
    // The drop can reach past the shown lines into pending ones; without this shownCount() would
    // be negative.
    m_shownEnd = qMax(m_shownEnd, f);
    m_caret = clamp(m_caret);
    m_anchor = clamp(m_anchor);
    if (m_topLine < f) {
        m_topLine = f;
        m_topPixel = 0;
    }
    if (m_haveNew && m_newFrom < f)
        m_newFrom = f;
    if (m_haveUnread && m_unreadFrom < f)
        m_unreadFrom = f;
    QList<Mark> kept;
    for (const Mark &m : std::as_const(m_marks))
        if (m.at.line >= f)
            kept.append(m);
    m_marks = kept;
    // Layouts of lines that are gone would not be asked for again and would only hold memory.
    pruneLayouts(f, ULLONG_MAX);
    // The screen follows with the next update: a flood drops old lines every few reads, and each
    // would otherwise lay out and paint the end again.
    m_dropsToShow = true;
    // Until then the screen keeps its old picture, while the positions above are already valid for
    // the lines that are left.
    scheduleShow();
}

// Also the last step of setConversation(), so it sets the whole view state anew rather than
// assuming an empty conversation.
void LogView::onCleared()
{
    m_showTimer.stop();
    // Whatever the conversation holds counts as shown. The caret below is set from this, so the
    // order matters.
    m_shownEnd = first() + quint64(m_conversation->count());
    m_caret = m_anchor = endPos();
    m_topLine = first();
    m_topPixel = 0;
    m_follow = true;
    m_haveNew = false;
    m_waitedForMouse = false;
    m_haveUnread = false;
    m_unreadClear.stop();
    m_dropsToShow = false;
    m_marks.clear();
    dropLayouts();
    // After dropLayouts(), so the end is measured with the new text and not with layouts kept
    // under the same line numbers.
    scrollToEnd();
    updateBar();
    viewport()->update();
    emit selectionChanged();
}

// The lines as bytes, with pending ones and without the display cap. toPlainText() gives what the
// view shows instead.
QByteArray LogView::text() const
{
    QByteArray out;
    for (int i = 0; i < m_conversation->count(); ++i)
        out += m_conversation->line(i) + "\r\n";
    return out;
}

// ---- layouts ----

QFont LogView::textFont() const
{
    QFont f = font();
    // A size of 0 means that of the widget's own font.
    if (m_textSize > 0)
        f.setPointSize(m_textSize);
    return f;
}

// The column is as wide as a sample time plus one margin, or 0 when times are off, so the text
// then starts at the plain margin.
int LogView::timeWidth() const
{
    return m_showTimes ? QFontMetrics(textFont()).horizontalAdvance(QStringLiteral("00:00")) + kMargin : 0;
}

int LogView::textLeft() const
{
    return kMargin + timeWidth();
}

// With a viewport 400 wide and times off the text gets 400 - 4 - 4 = 392. The lower bound of 1
// keeps the layout's width positive in a very narrow window.
int LogView::textWidth() const
{
    return qMax(1, viewport()->width() - textLeft() - kMargin);
}

// Extra height above the first unread line, one text row high, and 0 for other lines. It stays 0
// while that line is still pending, since nothing of it is on screen yet.
int LogView::bandOf(quint64 number) const
{
    return m_haveUnread && number == m_unreadFrom && number < m_shownEnd ? QFontMetrics(textFont()).height() : 0;
}

// Makes the layout on first use, also from const methods. The reference stays good while other
// lines are added to the cache, but not over anything that drops layouts: a new width,
// dropLayouts(), or setTop(), which may prune. Take it again after those.
LogView::Laid &LogView::laid(quint64 number) const
{
    const int width = textWidth();
    // Only the width is checked here. A change of font, size or cap has to go through
    // dropLayouts(), or old layouts would go on being used.
    if (width != m_cacheWidth) {
        m_cache.clear();
        m_cacheWidth = width;
    }
    auto it = m_cache.find(number);
    if (it != m_cache.end())
        return *it->second;
    auto item = std::make_unique<Laid>();
    item->layout.setText(lineText(number));
    item->layout.setFont(textFont());
    // Searched in the layout's text, so the positions can be used as format ranges and compared
    // with cursor columns.
    item->links = findLinks(item->layout.text());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    item->layout.setTextOption(option);
    item->layout.setCacheEnabled(true);
    qreal y = 0;
    item->layout.beginLayout();
    for (;;) {
        QTextLine row = item->layout.createLine();
        if (!row.isValid())
            break;
        row.setLineWidth(width);
        row.setPosition(QPointF(0, y));
        y += row.height();
    }
    item->layout.endLayout();
    // Rounded up, so a height of 31.2 takes 32 pixels and the next line does not overlap. At least
    // 1, because setTop() uses the height minus one as the largest offset into a line.
    item->height = qMax(1, qCeil(y));
    return *m_cache.emplace(number, std::move(item)).first->second;
}

// The full height a line takes on screen. Scrolling must count with this and not with the layout's
// height, or it would be off by the band at the unread line.
int LogView::heightOf(quint64 number) const
{
    return laid(number).height + bandOf(number);
}

void LogView::dropLayouts()
{
    m_cache.clear();
    // textWidth() is at least 1, so -1 matches no width.
    m_cacheWidth = -1;
}

// Both ends are kept: a line numbered exactly from or to stays.
void LogView::pruneLayouts(quint64 from, quint64 to) const
{
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        if (it->first < from || it->first > to)
            it = m_cache.erase(it);
        else
            ++it;
    }
}

// Drops the layouts of lines far from the screen, once there are more of them than the screen
// and its surroundings need.
void LogView::keepLayoutsNearTop() const
{
    // The rows that fit if no line wraps, and two more for lines cut off at the top and bottom. A
    // height of 400 with a spacing of 16 gives 25 + 2 = 27.
    const quint64 rows = quint64(viewport()->height() / qMax(1, QFontMetrics(textFont()).lineSpacing()) + 2);
    // The limit lies well above what pruning leaves, so small scroll steps do not prune every
    // time. With 27 rows it is 4 * 48 + 2 * 27 = 246 layouts, while the range kept below has at
    // most 48 + 1 + 27 + 48 = 124.
    if (m_cache.size() <= size_t(4 * kKeptAround + 2 * rows))
        return;
    // The numbers are unsigned: near the first line the subtraction could wrap round to a huge
    // number, hence the comparison first.
    const quint64 from = m_topLine > first() + kKeptAround ? m_topLine - kKeptAround : first();
    pruneLayouts(from, m_topLine + rows + kKeptAround);
}

// ---- scrolling ----

LogView::Pos LogView::endTop() const
{
    // Finds the top at which the last row just touches the bottom, by adding heights upwards. The
    // column of the result is used as a pixel offset into the line.
    const int height = viewport()->height();
    int acc = 0;
    // Starts with the empty row below the last line. With a height of 100 and rows of 16, 16, 40
    // and 40 from the bottom up, the sums are 16, 32, 72 and 112, so the fourth row is the top
    // with 12 pixels hidden. The loop leaves from inside, before the unsigned number could go
    // below first().
    for (quint64 n = m_shownEnd;; --n) {
        acc += heightOf(n);
        if (acc >= height)
            return Pos{n, acc - height};
        if (n == first())
            break;
    }
    // All the lines fit on the screen, so the end is also the start.
    return Pos{first(), 0};
}

// The one way to move the view: it bounds the wanted top, decides whether the view follows, and
// brings the bar and button up to date. As it may prune the cache, a reference from laid() must
// not be used after it.
void LogView::setTop(quint64 line, int pixel)
{
    const Pos end = endTop();
    Pos top{qBound(first(), line, m_shownEnd), qMax(0, pixel)};
    // An offset past the line's height, left from an earlier layout perhaps, becomes the line's
    // last pixel.
    if (top.column >= heightOf(top.line))
        top.column = heightOf(top.line) - 1;
    if (top > end)
        top = end;
    m_topLine = top.line;
    m_topPixel = top.column;
    // Following is worked out from the position: scrolling away from the end turns it off, and
    // coming back by any means turns it on again.
    m_follow = top == end;
    keepLayoutsNearTop();
    if (m_follow)
        m_haveNew = false;
    updateScrollBar();
    updateBar();
    viewport()->update();
}

void LogView::scrollToEnd()
{
    const Pos end = endTop();
    setTop(end.line, end.column);
}

void LogView::scrollByPixels(int dy)
{
    quint64 line = m_topLine;
    int pixel = m_topPixel + dy;
    // At the first line the offset may stay negative; setTop() makes it 0.
    while (pixel < 0 && line > first()) {
        --line;
        pixel += heightOf(line);
    }
    const Pos end = endTop();
    // Stops at the line where the end lies, so a big step does not lay out lines beyond it;
    // setTop() bounds what is left.
    while (pixel > 0 && Pos{line, 0} < Pos{end.line, 0} && pixel >= heightOf(line)) {
        pixel -= heightOf(line);
        ++line;
    }
    setTop(line, pixel);
}

void LogView::updateScrollBar()
{
    QScrollBar *bar = verticalScrollBar();
    const Pos end = endTop();
    // A change of value would otherwise come back through scrollContentsBy(), which sets the top
    // to the start of a line and would lose the pixel offset.
    const QSignalBlocker quiet(bar);
    // The largest value is the top line at the end, not the last line, so the bar is at its end
    // when the last row is at the bottom.
    bar->setRange(0, int(end.line - first()));
    bar->setPageStep(qMax(1, viewport()->height() / qMax(1, QFontMetrics(textFont()).lineSpacing())));
    bar->setSingleStep(1);
    bar->setValue(int(m_topLine - first()));
}

void LogView::scrollContentsBy(int, int)
{
    // The bar moved by the user: its value is the top line.
    QScrollBar *bar = verticalScrollBar();
    const quint64 line = first() + quint64(bar->value());
    // The value names a line, but the end usually lies some pixels into it; going there exactly
    // shows the last row and turns following on.
    if (bar->value() == bar->maximum()) {
        scrollToEnd();
        return;
    }
    // When the line is already at the top its pixel offset is kept.
    if (line != m_topLine)
        setTop(line, 0);
}

int LogView::topLine() const
{
    return int(m_topLine - first());
}

// Lays out just the lines on screen to find where it ends; the lines below are counted by their
// numbers.
int LogView::newLinesBelow() const
{
    if (!m_haveNew || m_follow)
        return 0;
    // The first line whose top lies below the screen's bottom.
    const int height = viewport()->height();
    // With a height of 100 and lines of 40, y goes 40, 80, 120 and n stops three lines below the
    // top. As 120 is past the bottom, n goes back by one: the third line is cut off and still
    // counts as below.
    int y = -m_topPixel;
    quint64 n = m_topLine;
    while (n < m_shownEnd && y < height) {
        y += heightOf(n);
        ++n;
    }
    // n: the first line not seen (or partly seen at the bottom: then counted).
    if (y > height && n > m_topLine)
        --n;
    // Lines below the screen that were there before the new ones are not counted.
    const quint64 from = qMax(n, m_newFrom);
    return from < m_shownEnd ? int(m_shownEnd - from) : 0;
}

void LogView::updateBar()
{
    const int below = newLinesBelow();
    if (below <= 0) {
        m_bar->hide();
        return;
    }
    m_bar->setText(QStringLiteral("新しい発言 %1 行 ↓").arg(below));
    m_bar->adjustSize();
    const QSize size = m_bar->sizeHint();
    // Centred, two pixels above the bottom: a button of 120 by 24 in a viewport of 400 by 300 goes
    // to x 140 and y 274.
    m_bar->setGeometry((viewport()->width() - size.width()) / 2, viewport()->height() - size.height() - 2, size.width(),
                       size.height());
    m_bar->show();
    m_bar->raise();
}

// A new width wraps the lines anew, so a pixel offset into the top line no longer points at the
// same text. The line itself is kept and shown from its first row, unless the view follows the
// end.
void LogView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    if (m_follow)
        scrollToEnd();
    else
        setTop(m_topLine, 0);
}

void LogView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // laid() notices a new width but not a new font, so the layouts must go before anything is
        // measured.
        dropLayouts();
        if (m_follow)
            scrollToEnd();
        else
            setTop(m_topLine, 0);
    }
}

// ---- painting ----

void LogView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    const QPalette &pal = palette();
    const int height = viewport()->height();
    const int width = viewport()->width();
    const int left = textLeft();
    const Pos selFrom = selectionStart();
    const Pos selTo = selectionEnd();
    const QFont textFont = this->textFont();
    const QFontMetrics metrics(textFont);
    // Asked once for the whole paint and compared below with the name each line was last searched
    // for.
    const QByteArray ownName = m_ownName ? m_ownName() : QByteArray();
    QTextCharFormat selected;
    selected.setBackground(pal.brush(QPalette::Highlight));
    selected.setForeground(pal.brush(QPalette::HighlightedText));
    QTextCharFormat linkFormat;
    linkFormat.setForeground(pal.brush(QPalette::Link));
    linkFormat.setFontUnderline(true);
    QColor grey = pal.color(QPalette::PlaceholderText);
    QColor mention = pal.color(QPalette::Highlight);
    mention.setAlpha(48);
    p.setFont(textFont);
    int y = -m_topPixel;
    quint64 n = m_topLine;
    // Goes on to m_shownEnd itself, the empty row, as the caret may stand there.
    for (; n <= m_shownEnd && y < height; ++n) {
        Laid &item = laid(n);
        const int band = bandOf(n);
        if (band) {
            // The unread mark: a thin line with its label, above the first unread line.
            p.setPen(pal.color(QPalette::Highlight));
            const int mid = y + band / 2;
            const QString label = QStringLiteral("ここから未読");
            const int labelWidth = metrics.horizontalAdvance(label);
            p.drawLine(kMargin, mid, width - labelWidth - 3 * kMargin, mid);
            p.drawText(QRect(width - labelWidth - 2 * kMargin, y, labelWidth + kMargin, band),
                       Qt::AlignLeft | Qt::AlignVCenter, label);
        }
        const int top = y + band;
        // The search runs for lines that are painted, and again only when the name has changed,
        // not on every paint.
        if (n < m_shownEnd && item.nameSeen != ownName) {
            item.nameSeen = ownName;
            item.highlighted = texts::mentions(m_conversation->line(int(n - first())), ownName);
        }
        if (n < m_shownEnd && item.highlighted)
            p.fillRect(QRect(0, top, width, item.height), mention);
        // Drawn on the baseline of the line's first row, so it stands level with the text even
        // when the line wraps.
        if (m_showTimes && n < m_shownEnd && item.layout.lineCount() > 0) {
            p.setPen(grey);
            const QTextLine row = item.layout.lineAt(0);
            p.drawText(QPointF(kMargin, top + row.ascent()), timeText(int(n - first())));
        }
        p.setPen(pal.color(QPalette::Text));
        QList<QTextLayout::FormatRange> ranges;
        for (const auto &link : std::as_const(item.links))
            ranges.append({link.first, link.second, linkFormat});
        // Marks are kept by absolute line number and painted in the selection's colours, but they
        // are no part of the selection and are not copied with it.
        for (const Mark &m : std::as_const(m_marks)) {
            if (m.at.line == n)
                ranges.append({m.at.column, m.length, selected});
        }
        const bool inSelection = hasSelection() && selFrom.line <= n && n <= selTo.line;
        if (inSelection) {
            const int from = n == selFrom.line ? selFrom.column : 0;
            const int to = n == selTo.line ? selTo.column : int(item.layout.text().size());
            if (to > from)
                ranges.append({from, to - from, selected});
        }
        // Only the rows on screen: a long wrapped line may reach far above or below it.
        item.layout.draw(&p, QPointF(left, top), ranges, QRectF(viewport()->rect()));
        if (inSelection && n != selTo.line && item.layout.lineCount() > 0) {
            // The selected line break: a selection that goes on past a line shows on the rest of
            // its last row.
            const QTextLine last = item.layout.lineAt(item.layout.lineCount() - 1);
            const int x = left + qCeil(last.naturalTextWidth());
            p.fillRect(QRect(x, top + int(last.y()), qMax(0, width - x), qCeil(last.height())),
                       pal.brush(QPalette::Highlight));
        }
        // Drawn after the text, and only with the focus; the focus handlers ask for a repaint for
        // this reason.
        if (n == m_caret.line && hasFocus())
            item.layout.drawCursor(&p, QPointF(left, top), m_caret.column, 1);
        y = top + item.height;
    }
    // After the loop, since pruning could destroy a layout the loop still refers to.
    keepLayoutsNearTop();
}

// ---- positions ----

LogView::Pos LogView::startPos() const
{
    return Pos{first(), 0};
}

LogView::Pos LogView::endPos() const
{
    return Pos{m_shownEnd, 0};
}

// Bounds the line alone. The column is taken as it is, so it must already fit the line's text. A
// position at or past the end becomes column 0 of the empty row.
LogView::Pos LogView::clamp(Pos pos) const
{
    if (pos.line < first())
        return startPos();
    if (pos.line >= m_shownEnd)
        return endPos();
    return pos;
}

// Turns a viewport point into a position, also for points outside the text: above the screen it
// takes the first row of the top line, below the last line the empty row at the end.
LogView::Pos LogView::hit(const QPoint &point) const
{
    int y = -m_topPixel;
    quint64 n = m_topLine;
    const int x = point.x() - textLeft();
    if (point.y() < 0) {
        const Laid &item = laid(n);
        const QTextLine row = item.layout.lineAt(0);
        return Pos{n, row.isValid() ? row.xToCursor(x) : 0};
    }
    for (; n <= m_shownEnd; ++n) {
        const Laid &item = laid(n);
        const int band = bandOf(n);
        if (point.y() < y + band + item.height || n == m_shownEnd) {
            // Negative inside the unread band; the first row then matches, so a click on the band
            // lands in the line under it.
            const int local = point.y() - y - band;
            QTextLine row;
            for (int r = 0; r < item.layout.lineCount(); ++r) {
                row = item.layout.lineAt(r);
                // When no row matches, the last one stays chosen.
                if (local < row.y() + row.height())
                    break;
            }
            return Pos{n, row.isValid() ? row.xToCursor(x) : 0};
        }
        y += band + item.height;
    }
    return endPos();
}

// The text that offsets refer to: each shown line is followed by one line break, as syncStarts()
// counts it.
QString LogView::toPlainText() const
{
    QString out;
    for (quint64 n = first(); n < m_shownEnd; ++n)
        out += withBreaks(lineText(n)) + u'\n';
    return out;
}

// Entry i is the offset at which line m_startsFrom + i starts, with one more entry for the end.
// Lines of 3 and 5 characters give 0, 4, 10. When the first is dropped the list becomes 4, 10 and
// is not renumbered; users subtract the first entry, so the second line now starts at 0. An update
// thus costs only the new lines.
void LogView::syncStarts() const
{
    const quint64 f = first();
    // Starts afresh when the list is empty or does not reach the first line now held, as no entry
    // could then be kept.
    if (m_starts.isEmpty() || m_startsFrom > f || m_startsFrom + quint64(m_starts.size() - 1) < f) {
        m_starts = {0};
        m_startsFrom = f;
    }
    if (m_startsFrom < f) {
        m_starts.remove(0, qsizetype(f - m_startsFrom));
        // Frees memory once far more is reserved than used; the fixed part keeps short lists from
        // being moved about.
        if (m_starts.capacity() > 2 * m_starts.size() + 1024)
            m_starts.squeeze();
        m_startsFrom = f;
    }
    while (m_startsFrom + quint64(m_starts.size() - 1) < m_shownEnd) {
        const quint64 n = m_startsFrom + quint64(m_starts.size() - 1);
        m_starts.append(m_starts.last() + lineText(n).size() + 1);
    }
}

int LogView::characterCount() const
{
    syncStarts();
    return int(m_starts.value(qsizetype(m_shownEnd - m_startsFrom)) - m_starts.first());
}

// The reverse of posAt(): the start of the line, counted from the first line still held, plus the
// column.
int LogView::offsetOf(Pos pos) const
{
    pos = clamp(pos);
    syncStarts();
    return int(m_starts[qsizetype(pos.line - m_startsFrom)] - m_starts.first()) + pos.column;
}

LogView::Pos LogView::posAt(int offset) const
{
    syncStarts();
    if (offset <= 0)
        return startPos();
    // The list's entries still count dropped lines, so the offset is moved to the same base before
    // the search.
    const qint64 at = m_starts.first() + offset;
    // The last line starting at or before the offset.
    const auto it = std::upper_bound(m_starts.cbegin(), m_starts.cend(), at);
    // With starts 0, 4, 10, offset 6 finds the entry 10; one back is index 1, so the position is
    // column 2 of the second line. An offset at or past the last entry gives the line m_shownEnd
    // and so the end position.
    const qsizetype index = (it - m_starts.cbegin()) - 1;
    const quint64 line = m_startsFrom + quint64(index);
    if (line >= m_shownEnd)
        return endPos();
    // The line's length without its break. With the same starts, offset 3 is column 3 of the first
    // line, just before the break.
    const int length = int(m_starts[index + 1] - m_starts[index] - 1);
    return Pos{line, int(qMin<qint64>(at - m_starts[index], length))};
}

// The character at end is left out. For the lines "abc" and "hello", 2 to 6 gives "c", a line
// break and "he", which is four characters.
QString LogView::textBetween(int start, int end) const
{
    const Pos from = posAt(start);
    const Pos to = posAt(end);
    QString out;
    for (quint64 n = from.line; n <= to.line && n < m_shownEnd; ++n) {
        const QString line = withBreaks(lineText(n));
        const int a = n == from.line ? from.column : 0;
        // Lines before the last one run one character further, to take in the break.
        const int b = n == to.line ? to.column : int(line.size()) + 1;
        out += (line + u'\n').mid(a, b - a);
    }
    return out;
}

int LogView::caretLine() const
{
    return int(m_caret.line - first());
}

QString LogView::selectedText() const
{
    const Pos from = selectionStart();
    const Pos to = selectionEnd();
    QString out;
    for (quint64 n = from.line; n <= to.line && n < m_shownEnd; ++n) {
        const QString line = lineText(n);
        const int a = n == from.line ? from.column : 0;
        const int b = n == to.line ? to.column : int(line.size());
        out += line.mid(a, b - a);
        // A break follows a line when the selection goes on past it. Selecting all of "a" and "b"
        // ends on the empty row, so both lines get one; a selection ending inside "b" has just the
        // one between.
        if (n != to.line)
            out += u'\n';
    }
    return withBreaks(out);
}

// Neither scrolls nor touches m_follow; callers that want the caret on screen scroll themselves or
// use moveCaret(). The wished column for Up and Down is forgotten.
void LogView::setSelection(Pos anchor, Pos caret)
{
    m_anchor = clamp(anchor);
    m_caret = clamp(caret);
    m_wantX = -1;
    viewport()->update();
    emit selectionChanged();
}

void LogView::selectAll()
{
    setSelection(startPos(), endPos());
}

void LogView::moveCaretToStart()
{
    setSelection(startPos(), startPos());
}

void LogView::moveCaretToEnd()
{
    setSelection(endPos(), endPos());
}

void LogView::copy() const
{
    // With nothing selected the clipboard keeps what it has.
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void LogView::setMarks(const QList<Mark> &marks)
{
    m_marks = marks;
    viewport()->update();
}

void LogView::ensureCaretVisible()
{
    const Laid &item = laid(m_caret.line);
    const QTextLine row = item.layout.lineForTextPosition(m_caret.column);
    const int band = bandOf(m_caret.line);
    // The caret's row in pixels from the top of its line, band included, so it can be compared
    // with m_topPixel.
    const int rowTop = band + (row.isValid() ? int(row.y()) : 0);
    const int rowBottom = band + (row.isValid() ? qCeil(row.y() + row.height()) : item.height);
    // The row starts above the screen: it becomes the top row.
    if (Pos{m_caret.line, rowTop} < Pos{m_topLine, m_topPixel}) {
        setTop(m_caret.line, rowTop);
        return;
    }
    // How far below the top the caret's row ends, looked at no further than the screen.
    const int height = viewport()->height();
    int y = -m_topPixel;
    for (quint64 n = m_topLine; n < m_caret.line && y <= height; ++n)
        y += heightOf(n);
    if (y + rowBottom <= height)
        return;
    // The row at the bottom: the top found upwards from it.
    quint64 line = m_caret.line;
    // How much of the line is hidden above if its row is to end at the bottom. With a row ending
    // at 16 and a height of 100 this is -84; lines of 40 above it make -44, -4 and 36, so the top
    // is the third line up with 36 pixels hidden.
    int pixel = rowBottom - height;
    while (pixel < 0 && line > first()) {
        --line;
        pixel += heightOf(line);
    }
    setTop(line, pixel);
}

// In viewport coordinates, and an empty rectangle when the position is off the screen. The walk
// down stops at the bottom edge, so a position far below does not lay out all the lines between.
QRect LogView::cursorRect(Pos pos) const
{
    if (pos.line < m_topLine || pos.line > m_shownEnd)
        return QRect();
    const int height = viewport()->height();
    int y = -m_topPixel;
    for (quint64 n = m_topLine; n < pos.line; ++n) {
        y += heightOf(n);
        if (y >= height)
            return QRect();
    }
    const Laid &item = laid(pos.line);
    y += bandOf(pos.line);
    const QTextLine row = item.layout.lineForTextPosition(pos.column);
    if (!row.isValid())
        return QRect(textLeft(), y, 1, item.height);
    const QRect rect(textLeft() + int(row.cursorToX(pos.column)), y + int(row.y()), 1, qCeil(row.height()));
    return rect.bottom() < 0 || rect.top() >= height ? QRect() : rect;
}

// ---- keys ----

LogView::Pos LogView::rowMoved(Pos from, int rows, int &wantX) const
{
    // Moves by screen rows, so a wrapped line takes several steps. wantX is read and written:
    // below 0 it is taken from the starting column, then it is kept. A caret at x 200 that passes
    // a row only 50 wide therefore comes back to 200 on the next long one.
    quint64 line = from.line;
    const Laid *item = &laid(line);
    QTextLine row = item->layout.lineForTextPosition(from.column);
    int r = row.isValid() ? row.lineNumber() : 0;
    if (wantX < 0)
        wantX = row.isValid() ? int(row.cursorToX(from.column)) : 0;
    for (int step = 0; step < qAbs(rows); ++step) {
        if (rows < 0) {
            if (r > 0) {
                --r;
            } else if (line > first()) {
                --line;
                item = &laid(line);
                r = qMax(0, item->layout.lineCount() - 1);
            } else {
                // No row above: the caret goes to the start of the first line, as moving down past
                // the last row goes to the end.
                return Pos{line, 0};
            }
        } else {
            if (r + 1 < item->layout.lineCount()) {
                ++r;
            } else if (line < m_shownEnd) {
                ++line;
                item = &laid(line);
                r = 0;
            } else {
                return endPos();
            }
        }
    }
    const QTextLine target = item->layout.lineAt(r);
    return Pos{line, target.isValid() ? target.xToCursor(wantX) : 0};
}

// Sets the caret and scrolls to it, unlike setSelection(). Without select the anchor comes along
// and the selection is gone; with it the anchor stays and the selection grows or shrinks.
void LogView::moveCaret(Pos to, bool select)
{
    m_caret = clamp(to);
    if (!select)
        m_anchor = m_caret;
    viewport()->update();
    ensureCaretVisible();
    emit selectionChanged();
}

void LogView::keyPressEvent(QKeyEvent *e)
{
    if (e == QKeySequence::Copy) {
        copy();
        return;
    }
    if (e == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    // Other keys with Ctrl go on to the switch below, where it makes Left and Right skip words and
    // Home and End go to the ends of the log.
    if (e->modifiers().testFlag(Qt::ControlModifier)) {
        // Ctrl++ (Ctrl+= and Ctrl+; on keyboards where + needs Shift), Ctrl+-, Ctrl+0.
        switch (e->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
        case Qt::Key_Semicolon: stepTextSize(1); return;
        case Qt::Key_Minus: stepTextSize(-1); return;
        case Qt::Key_0: setTextSize(0); return;
        default: break;
        }
    }
    if (e->key() == Qt::Key_Escape) {
        clearUnread();
        // Left unaccepted, so that a parent can use the key as well.
        e->ignore();
        return;
    }
    const bool select = e->modifiers().testFlag(Qt::ShiftModifier);
    const QString text = lineText(m_caret.line);
    // Used up to the point where the new position is known; moveCaret() may scroll and drop this
    // layout.
    const Laid &item = laid(m_caret.line);
    const bool vertical = e->key() == Qt::Key_Up || e->key() == Qt::Key_Down || e->key() == Qt::Key_PageUp ||
                          e->key() == Qt::Key_PageDown;
    // A sideways move sets a new column for Up and Down to aim at.
    if (!vertical)
        m_wantX = -1;
    // One row less than fits, so a row of the old page stays in view: 400 / 16 is 25, and the move
    // is 24.
    const int pageRows = qMax(1, viewport()->height() / qMax(1, QFontMetrics(textFont()).lineSpacing()) - 1);
    const bool ctrl = e->modifiers().testFlag(Qt::ControlModifier);
    Pos to = m_caret;
    switch (e->key()) {
    case Qt::Key_Left:
        // The layout finds the neighbouring position, so the caret does not stop inside a
        // surrogate pair or between a letter and its combining sign.
        if (m_caret.column > 0)
            to.column = item.layout.previousCursorPosition(m_caret.column,
                                                           ctrl ? QTextLayout::SkipWords : QTextLayout::SkipCharacters);
        else if (m_caret.line > first())
            to = Pos{m_caret.line - 1, int(lineText(m_caret.line - 1).size())};
        break;
    case Qt::Key_Right:
        if (m_caret.column < text.size())
            to.column = item.layout.nextCursorPosition(m_caret.column,
                                                       ctrl ? QTextLayout::SkipWords : QTextLayout::SkipCharacters);
        else if (m_caret.line < m_shownEnd)
            to = Pos{m_caret.line + 1, 0};
        break;
    case Qt::Key_Up:
    case Qt::Key_Down: {
        int want = m_wantX;
        to = rowMoved(m_caret, e->key() == Qt::Key_Up ? -1 : 1, want);
        m_wantX = want;
        break;
    }
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
        int want = m_wantX;
        to = rowMoved(m_caret, e->key() == Qt::Key_PageUp ? -pageRows : pageRows, want);
        m_wantX = want;
        break;
    }
    case Qt::Key_Home:
        if (ctrl) {
            to = startPos();
        } else {
            // Home goes to the start of the row on screen, which in a wrapped line need not be the
            // start of the line.
            const QTextLine row = item.layout.lineForTextPosition(m_caret.column);
            to.column = row.isValid() ? row.textStart() : 0;
        }
        break;
    case Qt::Key_End:
        if (ctrl) {
            to = endPos();
        } else {
            const QTextLine row = item.layout.lineForTextPosition(m_caret.column);
            if (row.isValid()) {
                // The position after a wrapped row is also the first of the next row, where the
                // caret would be drawn. A row holding 0 to 19 therefore gives 19 and not 20, while
                // the last row gives its true end.
                int end = row.textStart() + row.textLength();
                // A wrapped row ends before its break (a space or separator) unless it is the last.
                if (row.lineNumber() + 1 < item.layout.lineCount() && end > row.textStart())
                    end = item.layout.previousCursorPosition(end);
                to.column = end;
            }
        }
        break;
    default: QAbstractScrollArea::keyPressEvent(e); return;
    }
    // The wished column is held over moveCaret() and whatever its signal sets off.
    const int keepWant = m_wantX;
    moveCaret(to, select);
    if (vertical)
        m_wantX = keepWant;
    if (ctrl && e->key() == Qt::Key_End)
        scrollToEnd();
    e->accept();
}

// ---- mouse ----

void LogView::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(e);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // With a modifier held the click is not for the link, so that Shift can extend a selection
    // that ends on one.
    m_pressedLink = e->modifiers() == Qt::NoModifier ? linkAt(e->position().toPoint()) : QUrl();
    m_pressedAt = e->position().toPoint();
    const Pos at = hit(e->position().toPoint());
    m_wantX = -1;
    // Qt sends the third press of a triple click as a plain press, so it is known by the time and
    // distance from the double click before it.
    const bool triple = m_lastDoubleClick.isValid() &&
                        m_lastDoubleClick.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
                        (e->position().toPoint() - m_doubleClickAt).manhattanLength() <
                            QGuiApplication::styleHints()->startDragDistance();
    // Cleared at every left press, so a fourth quick press is an ordinary one.
    m_lastDoubleClick.invalidate();
    if (triple && at.line < m_shownEnd) {
        // Selects the line without its break. It returns before m_selecting is set, so moving the
        // mouse afterwards does not change the selection.
        setSelection(Pos{at.line, 0}, Pos{at.line, int(lineText(at.line).size())});
        return;
    }
    m_selecting = true;
    m_caret = at;
    if (!e->modifiers().testFlag(Qt::ShiftModifier))
        m_anchor = at;
    viewport()->update();
    emit selectionChanged();
}

void LogView::mouseMoveEvent(QMouseEvent *e)
{
    if (!m_selecting) {
        viewport()->setCursor(linkAt(e->position().toPoint()).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
        return;
    }
    // Kept for autoScroll(): no move event comes while the mouse rests outside the view.
    m_mouseAt = e->position().toPoint();
    if (m_mouseAt.y() < 0 || m_mouseAt.y() > viewport()->height()) {
        if (!m_autoScroll.isActive())
            m_autoScroll.start();
    } else {
        m_autoScroll.stop();
    }
    const Pos at = hit(m_mouseAt);
    if (at != m_caret) {
        m_caret = at;
        viewport()->update();
        emit selectionChanged();
    }
}

// Run by the timer while the mouse is held above or below the view: scrolls by one row and takes
// the selection along.
void LogView::autoScroll()
{
    if (!m_selecting) {
        m_autoScroll.stop();
        return;
    }
    const int step = QFontMetrics(textFont()).lineSpacing();
    scrollByPixels(m_mouseAt.y() < 0 ? -step : step);
    // Brought inside the viewport, so the caret goes to the row at the edge: with a height of 400,
    // y -30 becomes 0 and y 450 becomes 399.
    m_caret = hit(QPoint(m_mouseAt.x(), qBound(0, m_mouseAt.y(), viewport()->height() - 1)));
    viewport()->update();
    emit selectionChanged();
}

void LogView::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton || !m_selecting)
        return;
    m_selecting = false;
    m_autoScroll.stop();
    // A click on a link, not a drag that began on one, opens it.
    const QUrl link = m_pressedLink;
    // Forgotten before the opener runs, so one press opens a link at most once.
    m_pressedLink.clear();
    if (!link.isEmpty() && !hasSelection() &&
        (e->position().toPoint() - m_pressedAt).manhattanLength() <
            QGuiApplication::styleHints()->startDragDistance() &&
        linkAt(e->position().toPoint()) == link && m_openLink)
        m_openLink(link);
    // On platforms with a mouse selection, such as X11, the text can be pasted with the middle
    // button without an explicit copy.
    if (hasSelection() && QGuiApplication::clipboard()->supportsSelection())
        QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
    // showPending() held lines back while the button was down; they are shown now. After a mere
    // click the view still follows and goes to the end.
    if (m_waitedForMouse) {
        m_waitedForMouse = false;
        // A selection made at the end holds the view there: it no longer follows.
        if (hasSelection())
            m_follow = false;
        showPending();
    }
}

void LogView::selectWordAt(Pos at)
{
    if (at.line >= m_shownEnd)
        return;
    // Boundaries are sought in the shown text, the one the column counts in.
    const QString text = lineText(at.line);
    const int column = qMin(at.column, int(text.size()));
    // The word around the column: the last boundary at or before it to the next one after it;
    // at the line's end, the word that ends there.
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    int from = 0;
    int to = int(text.size());
    int previous = 0;
    // In "ab cd" the boundaries are 2, 3 and 5. Column 4 gives from 3 and to 5, the word "cd". At
    // column 5 the loop ends with from 5 and previous 3, and the step below turns that into 3 to
    // 5.
    for (qsizetype b = words.toNextBoundary(); b >= 0; b = words.toNextBoundary()) {
        if (b <= column) {
            previous = from;
            from = int(b);
        } else {
            to = int(b);
            break;
        }
    }
    if (from == column && column == text.size()) {
        to = from;
        from = previous;
    }
    setSelection(Pos{at.line, from}, Pos{at.line, to});
}

void LogView::mouseDoubleClickEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton)
        return;
    // Dragging on after the double click leaves the chosen word as it is.
    m_selecting = false;
    selectWordAt(hit(e->position().toPoint()));
    // The time and place mousePressEvent() uses to tell a third click.
    m_lastDoubleClick.start();
    m_doubleClickAt = e->position().toPoint();
}

void LogView::wheelEvent(QWheelEvent *e)
{
    if (e->modifiers().testFlag(Qt::ControlModifier)) {
        // One wheel notch is 120 units; a smaller turn gives no step but is still accepted, so it
        // does not scroll.
        if (const int steps = e->angleDelta().y() / 120)
            stepTextSize(steps);
        e->accept();
        return;
    }
    const QPoint pixels = e->pixelDelta();
    int dy = 0;
    // Touchpads report pixels, which are used as they are. Otherwise a notch of 120 with 3 lines
    // set and a spacing of 16 gives -48, upwards; dividing last keeps finer turns, so 15 units
    // still move 6 pixels.
    if (!pixels.isNull())
        dy = -pixels.y();
    else
        dy = -e->angleDelta().y() * QApplication::wheelScrollLines() * QFontMetrics(textFont()).lineSpacing() / 120;
    if (dy)
        scrollByPixels(dy);
    e->accept();
}

void LogView::contextMenuEvent(QContextMenuEvent *e)
{
    // Shown as a popup, not run in a loop of its own: sockets go on being served by the main loop.
    QMenu *menu = createContextMenu();
    // popup() returns at once, so nobody waits to delete the menu; it goes when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Opened from the keyboard the event has no spot the user pointed at, so no link is offered.
    const QUrl link = e->reason() == QContextMenuEvent::Mouse ? linkAt(e->pos()) : QUrl();
    if (!link.isEmpty()) {
        auto *copyLink = new QAction(QStringLiteral("リンクをコピー"), menu);
        copyLink->setObjectName(QStringLiteral("copyLink"));
        // The link is captured by value, as the action runs after this function has returned.
        connect(copyLink, &QAction::triggered, this,
                [link] { QGuiApplication::clipboard()->setText(link.toString()); });
        menu->insertAction(menu->actions().value(0), copyLink);
    }
    menu->popup(e->globalPos());
}

// Belongs to the view, but the caller decides when to delete it. Whether an entry is enabled is
// settled here and not updated while the menu is open.
QMenu *LogView::createContextMenu()
{
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("logMenu"));
    QAction *copyAction = menu->addAction(menuText("&Copy", QKeySequence::Copy));
    copyAction->setEnabled(hasSelection());
    connect(copyAction, &QAction::triggered, this, &LogView::copy);
    menu->addSeparator();
    QAction *all = menu->addAction(menuText("Select All", QKeySequence::SelectAll));
    all->setEnabled(shownCount() > 0);
    connect(all, &QAction::triggered, this, &LogView::selectAll);
    return menu;
}

void LogView::focusInEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusInEvent(e);
    viewport()->update();
}

void LogView::focusOutEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusOutEvent(e);
    viewport()->update();
}

// ---- times, unread mark, links, name, text size ----

void LogView::setShowTimes(bool on)
{
    if (on == m_showTimes)
        return;
    m_showTimes = on;
    // The time column takes its width from the text, so the lines wrap anew and the old pixel
    // offset into the top line is given up.
    dropLayouts();
    if (m_follow)
        scrollToEnd();
    else
        setTop(m_topLine, 0);
}

QString LogView::timeText(int index) const
{
    return QDateTime::fromMSecsSinceEpoch(m_conversation->arrivedAt(index)).toString(QStringLiteral("HH:mm"));
}

// The full time for the tooltip, as the column has only hours and minutes.
QString LogView::timeTip(int index) const
{
    return QDateTime::fromMSecsSinceEpoch(m_conversation->arrivedAt(index))
        .toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
}

// An index from the first line held, or -1 if there is no mark or its line is still pending.
int LogView::unreadLine() const
{
    return m_haveUnread && m_unreadFrom < m_shownEnd ? int(m_unreadFrom - first()) : -1;
}

// Stops the clock even without a mark, so it may be called at any time.
void LogView::clearUnread()
{
    m_unreadClear.stop();
    if (!m_haveUnread)
        return;
    m_haveUnread = false;
    // The band above the line vanishes and what lies below it moves up, so the top is set again;
    // the layouts themselves stay good.
    if (m_follow)
        scrollToEnd();
    else
        setTop(m_topLine, m_topPixel);
    viewport()->update();
}

QList<QPair<int, int>> LogView::linksOf(int index) const
{
    return laid(first() + quint64(qMax(0, index))).links;
}

QUrl LogView::linkAt(const QPoint &point) const
{
    const Pos at = hit(point);
    // The empty row and the time column hold no links, though hit() gives a position for points
    // there too.
    if (at.line >= m_shownEnd || point.x() < textLeft())
        return QUrl();
    const Laid &item = laid(at.line);
    // The point must lie on the text, not past a row's end.
    const QTextLine row = item.layout.lineForTextPosition(at.column);
    if (!row.isValid() || point.x() - textLeft() > row.naturalTextWidth())
        return QUrl();
    for (const auto &link : item.links) {
        if (at.column >= link.first && at.column < link.first + link.second)
            return QUrl(item.layout.text().mid(link.first, link.second), QUrl::StrictMode);
    }
    return QUrl();
}

// The function is called at each paint, so a changed name shows with the next repaint; the update
// here covers a changed function.
void LogView::setOwnName(std::function<QByteArray()> name)
{
    m_ownName = std::move(name);
    viewport()->update();
}

// Searches the line directly instead of using the painted result, so it also answers for lines
// that have no layout.
bool LogView::isHighlighted(int index) const
{
    const QByteArray name = m_ownName ? m_ownName() : QByteArray();
    return texts::mentions(m_conversation->line(index), name);
}

void LogView::setTextSize(int points)
{
    // Zero or less means the widget's own font size; other values are brought into the allowed
    // range.
    points = points <= 0 ? 0 : qBound(kMinTextSize, points, kMaxTextSize);
    if (points == m_textSize)
        return;
    m_textSize = points;
    dropLayouts();
    if (m_follow)
        scrollToEnd();
    else
        setTop(m_topLine, 0);
    // Sent after the view has been set again, and not at all when the size stays the same.
    emit textSizeChanged(points);
}

void LogView::stepTextSize(int by)
{
    // Steps count from the size now in use: with a widget font of 9 points, one step up asks for
    // 10. QFontInfo gives points even for a font set in pixels, where QFont itself reports -1.
    const int now = m_textSize > 0 ? m_textSize : QFontInfo(font()).pointSize();
    setTextSize(qBound(kMinTextSize, now + by, kMaxTextSize));
}

bool LogView::windowActive() const
{
    // Asked on every line read: the window's activity as its events told it, once known.
    if (!m_activityKnown) {
        m_active = isActiveWindow();
        m_activityKnown = true;
    }
    return m_active;
}

bool LogView::event(QEvent *e)
{
    if (e->type() == QEvent::WindowActivate) {
        m_active = m_activityKnown = true;
        // The mark stays a while after the user returns, so it can be seen. Leaving again before
        // the time is up stops the clock and keeps the mark.
        if (m_haveUnread)
            m_unreadClear.start();
    } else if (e->type() == QEvent::WindowDeactivate) {
        m_active = false;
        m_activityKnown = true;
        m_unreadClear.stop();
    } else if (e->type() == QEvent::ParentChange || e->type() == QEvent::Hide) {
        // Under a new parent the view may be in another window, so the old answer is dropped and
        // windowActive() asks again.
        m_activityKnown = false;
    }
    return QAbstractScrollArea::event(e);
}

bool LogView::viewportEvent(QEvent *e)
{
    if (e->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(e);
        const Pos at = hit(help->pos());
        // Over the time column the tip is the full time, over a link its address; elsewhere a tip
        // still showing is hidden.
        if (m_showTimes && help->pos().x() < textLeft() && at.line < m_shownEnd)
            QToolTip::showText(help->globalPos(), timeTip(int(at.line - first())), viewport());
        else if (const QUrl link = linkAt(help->pos()); !link.isEmpty())
            QToolTip::showText(help->globalPos(), link.toDisplayString(), viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(e);
}
