// The find bar under the log pane: a field, next and previous, and the count of matches.
//
// It searches what the log view shows (the owner may first show what waits), line by line, for
// the field's text as typed, with ASCII letters matching either case and every other character
// only itself; matches do not overlap. Next and previous go from the view's selection or caret to
// the following or preceding match, round past the end and the start, select it and scroll to it.
// The match found last is kept (and stays marked) while lines come in: when the view has moved its
// caret to its end meanwhile, as it does when it follows new lines, next and previous go on from
// that match. Lines that come are searched as they come, once each; lines the bound drops take
// their matches with them. The count reads "n / m 件" (the selected match of m), or "見つかりません" when there is
// none. Keys, in the window: Ctrl+F opens the bar (the field's text selected), F3 and Shift+F3 go to the next and
// previous match (opening the bar when it is closed); in the field Enter and Shift+Enter do the same and Esc closes the
// bar, the keyboard going back to the pane.
#pragma once

#include "desktop/logview.h"

#include <QList>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

class FindBar : public QWidget {
    Q_OBJECT
public:
    // Hidden at first; the shortcuts act in window (the pane's window).
    FindBar(LogView *pane, QWidget *window, QWidget *parent = nullptr);

    void open();
    void findNext() { find(true); }
    void findPrevious() { find(false); }
    void closeBar();

    // Runs before each search (the log pane shows what waits to be shown).
    void setBeforeSearch(std::function<void()> before) { m_beforeSearch = std::move(before); }

    // Where needle occurs in text, as the bar matches (exposed for tests).
    static QList<qsizetype> matchesIn(const QString &text, const QString &needle);

    QLineEdit *field() const { return m_field; }
    QString countText() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void find(bool forward);
    void refresh(); // the matches for the view's lines now
    void select(int index);
    void showCount();

    LogView *m_pane;
    QLineEdit *m_field;
    QPushButton *m_next;
    QPushButton *m_previous;
    QLabel *m_count;
    std::function<void()> m_beforeSearch;
    QList<LogView::Pos> m_matches; // in order
    QString m_matchedNeedle;
    quint64 m_searchedTo = 0; // the lines numbered below have been searched
    int m_current = -1;
    bool m_haveFound = false;
    LogView::Pos m_found; // where the match found last starts
};
