// The find bar; see findbar.h.
//
// The matches are found once per line and kept while the field does not change: a line keeps its
// number while it is held and new lines only come at the end, so only the lines shown since the
// last search are searched, and stepping through the matches costs nothing per step.
#include "desktop/findbar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

namespace {

// Each character is replaced by exactly one other, so the result has the length of text and an
// index found in it holds for the original too. Only A to Z change, which leaves full-width and
// accented letters matching themselves alone.
QString foldAscii(const QString &text)
{
    QString folded = text;
    for (QChar &c : folded) {
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return folded;
}

} // namespace

FindBar::FindBar(LogView *pane, QWidget *window, QWidget *parent)
    : QWidget(parent), m_pane(pane), m_field(new QLineEdit(this)),
      m_next(new QPushButton(QStringLiteral("次へ"), this)), m_previous(new QPushButton(QStringLiteral("前へ"), this)),
      m_count(new QLabel(this))
{
    setObjectName(QStringLiteral("findBar"));
    m_field->setObjectName(QStringLiteral("edFind"));
    m_field->setPlaceholderText(QStringLiteral("検索"));
    m_next->setObjectName(QStringLiteral("btFindNext"));
    m_previous->setObjectName(QStringLiteral("btFindPrevious"));
    m_count->setObjectName(QStringLiteral("lbFindCount"));
    m_count->setTextFormat(Qt::PlainText);
    auto *close = new QPushButton(QStringLiteral("×"), this);
    close->setObjectName(QStringLiteral("btFindClose"));
    for (QPushButton *b : {m_next, m_previous, close}) {
        // Without focus on the buttons, a click on them leaves the keyboard where it was, so
        // typing in the field can go on.
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::NoFocus);
    }
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->addWidget(m_field, 1);
    row->addWidget(m_next);
    row->addWidget(m_previous);
    row->addWidget(m_count);
    row->addWidget(close);
    hide();

    m_field->installEventFilter(this);
    connect(m_next, &QPushButton::clicked, this, &FindBar::findNext);
    connect(m_previous, &QPushButton::clicked, this, &FindBar::findPrevious);
    connect(close, &QPushButton::clicked, this, &FindBar::closeBar);
    // Typing searches from where the current match starts, so the selection grows with the text.
    connect(m_field, &QLineEdit::textEdited, this, [this] {
        // Say "a" is selected at column 5 and the field becomes "ab": the search has to start at
        // column 5 again, not after it. When the view has lost its selection, the match found last
        // gives that place.
        LogView::Pos from = m_pane->selectionStart();
        if (!m_pane->hasSelection() && m_haveFound)
            from = m_found;
        m_pane->setSelection(from, from);
        // Left set, this would make find() take m_found as the current match and start one column
        // past it, missing a longer match at the same place.
        m_haveFound = false;
        find(true);
    });

    // The shortcuts belong to window, not to the bar, because a shortcut of a hidden widget does
    // not fire and these must also open a closed bar.
    const auto shortcut = [window](const QKeySequence &keys, auto slot) {
        auto *s = new QShortcut(keys, window);
        s->setContext(Qt::WindowShortcut);
        QObject::connect(s, &QShortcut::activated, window, slot);
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { open(); });
    shortcut(QKeySequence(Qt::Key_F3), [this] { findNext(); });
    shortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), [this] { findPrevious(); });
}

QList<qsizetype> FindBar::matchesIn(const QString &text, const QString &needle)
{
    QList<qsizetype> found;
    // An empty needle is found at every position and has no length to step over, so the loop below
    // would never end.
    if (needle.isEmpty())
        return found;
    const QString hay = foldAscii(text);
    const QString want = foldAscii(needle);
    // Going on after the whole match keeps matches apart: "aa" in "aaaa" gives 0 and 2, not 1.
    for (qsizetype at = hay.indexOf(want); at >= 0; at = hay.indexOf(want, at + want.size()))
        found.append(at);
    return found;
}

void FindBar::open()
{
    show();
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

// The field's text and m_matches stay, so a later search for the same text goes through new lines
// only. With m_haveFound cleared, that search starts from the view's own selection or caret.
void FindBar::closeBar()
{
    hide();
    m_haveFound = false;
    m_pane->setMarks({});
    m_pane->setFocus(Qt::OtherFocusReason);
}

void FindBar::refresh()
{
    // This has to come before the line numbers are read, since it can add lines to the view.
    if (m_beforeSearch)
        m_beforeSearch();
    const quint64 first = m_pane->firstLineNumber();
    const quint64 end = first + quint64(m_pane->shownCount());
    // Being searched beyond the present end means the view no longer holds the lines the matches
    // came from, so everything is searched anew, as for a changed text.
    if (m_field->text() != m_matchedNeedle || m_searchedTo > end) {
        m_matches.clear();
        m_matchedNeedle = m_field->text();
        m_searchedTo = first;
        m_current = -1;
    }
    // What the bound dropped goes with its matches; what came since is searched.
    const auto kept = std::lower_bound(m_matches.cbegin(), m_matches.cend(), LogView::Pos{first, 0});
    m_matches.remove(0, kept - m_matches.cbegin());
    for (quint64 n = qMax(m_searchedTo, first); n < end; ++n) {
        for (qsizetype at : matchesIn(m_pane->shownText(int(n - first)), m_matchedNeedle))
            m_matches.append(LogView::Pos{n, int(at)});
    }
    m_searchedTo = end;
}

void FindBar::find(bool forward)
{
    if (isHidden() || m_field->text().isEmpty()) {
        open();
        if (m_field->text().isEmpty())
            return;
    }
    refresh();
    if (m_matches.isEmpty()) {
        m_current = -1;
        m_haveFound = false;
        m_pane->setMarks({});
        showCount();
        return;
    }
    // The view moved its caret to the end (new lines came): go on from the match found last.
    const bool fromFound = !m_pane->hasSelection() && m_haveFound;
    const LogView::Pos start = fromFound ? m_found : m_pane->selectionStart();
    const bool selected = fromFound || m_pane->hasSelection();
    const qsizetype n = m_matches.size();
    int index = -1;
    if (forward) {
        // One column further skips the selected match itself. Without a selection the caret's own
        // position counts, so a match starting right there is taken.
        const LogView::Pos from = selected ? LogView::Pos{start.line, start.column + 1} : m_pane->caret();
        const auto it = std::lower_bound(m_matches.cbegin(), m_matches.cend(), from);
        index = it == m_matches.cend() ? 0 : int(it - m_matches.cbegin());
    } else {
        const LogView::Pos before = selected ? start : m_pane->caret();
        const auto it = std::lower_bound(m_matches.cbegin(), m_matches.cend(), before);
        // lower_bound gives the first match not before the start, so the one preceding it is
        // wanted. With matches at columns 2, 8 and 15 of a line, going back from 8 gives index 0,
        // and from 2 it goes round to index 2.
        index = it == m_matches.cbegin() ? int(n - 1) : int(it - m_matches.cbegin() - 1);
    }
    select(index);
}

// index must be valid in m_matches as refresh() left it. The place is also kept in m_found by line
// number, which stays right when lines are added and the view drops its selection.
void FindBar::select(int index)
{
    m_current = index;
    const LogView::Pos at = m_matches[index];
    const int length = int(m_matchedNeedle.size());
    m_pane->setSelection(at, LogView::Pos{at.line, at.column + length});
    m_pane->ensureCaretVisible();
    m_found = at;
    m_haveFound = true;
    m_pane->setMarks({LogView::Mark{at, length}});
    showCount();
}

void FindBar::showCount()
{
    // m_current counts from 0 and the text from 1, so the first of three matches reads "1 / 3 件".
    if (m_field->text().isEmpty())
        m_count->clear();
    else if (m_matches.isEmpty())
        m_count->setText(QStringLiteral("見つかりません"));
    else
        m_count->setText(QStringLiteral("%1 / %2 件").arg(m_current + 1).arg(m_matches.size()));
}

QString FindBar::countText() const
{
    return m_count->text();
}

bool FindBar::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true ends the key's handling here: neither the field nor the widgets around it see
    // Esc or Enter. Key_Enter is the one on the numeric keypad.
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        const auto *ke = static_cast<QKeyEvent *>(event);
        if (ke->key() == Qt::Key_Escape) {
            closeBar();
            return true;
        }
        if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter) {
            find(!ke->modifiers().testFlag(Qt::ShiftModifier));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
