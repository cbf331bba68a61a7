// The member list beside the log: who is in the room, with the address each gave and since when.
//
// It shows what it is given (the hub's members by connection, or what a client's hub told it) and
// nothing else; names and addresses are peers' bytes, decoded and shown as plain text only. A list
// it is told is unknown (a hub that does not say who is here) shows a note instead of members.
// Changes come in bursts (a room that fills at once): showMembers() is cheap, refresh() draws.
// A refresh takes a copy of the members and nothing more: a row is formatted only when it is
// shown or asked for, and the columns fit the rows in view, so a room of thousands costs no more
// to draw than the rows that fit the list.
#pragma once

#include "core/chat/members.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QLabel;
class QTreeView;
class MemberRows;

class MemberList : public QWidget {
    Q_OBJECT
public:
    explicit MemberList(QWidget *parent = nullptr);

    // Shows members (null: no room, an empty list); known false: the hub does not tell.
    // The list is drawn at the next refresh: kRefreshMs later, or 20 times as long as the last
    // refresh took when that is longer (at most kMostRefreshMs).
    void showMembers(const Members *members, bool known = true);
    // Draws now what showMembers() was last given.
    void refresh();

    int rowCount() const;
    // Row i as shown: its name, address and since columns.
    QStringList row(int i) const;
    QString heading() const;

    static constexpr int kRefreshMs = 100;
    // The longest wait between two refreshes of a list that is slow to build.
    static constexpr int kMostRefreshMs = 2000;

private:
    QPointer<const Members> m_members;
    bool m_known = true;
    QLabel *m_heading = nullptr;
    MemberRows *m_rows = nullptr;
    QTreeView *m_view = nullptr;
    QTimer m_refresh;
};
