// Answers the modal boxes and dialogs a test brings up, through their real widgets.
//
// Queue one answer per modal widget expected; each time a new modal widget becomes active, its
// caption, text and buttons are recorded and the next answer is given. The program's boxes and
// dialogs never wait for their answer, so a test waits for the answers (waitDone) before it looks
// at what they did. Polling is bounded: an answer that finds no modal widget within the timeout is
// recorded as not seen.
#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <functional>

class QWidget;

struct ModalRecord {
    bool seen = false;
    QString caption;
    QString text;        // a message box's text
    QStringList buttons; // a message box's button texts, in order
    int icon = 0;        // a message box's QMessageBox::Icon
    QString focusText;   // text of the focused button, if any
};

class ModalAnswerer : public QObject {
    Q_OBJECT
public:
    explicit ModalAnswerer(int timeoutMs = 5000);
    ~ModalAnswerer() override;

    // Answers, in the order the modal widgets come.
    ModalAnswerer &clickButton(const QString &text);
    ModalAnswerer &pressKey(int key, Qt::KeyboardModifiers mods = Qt::NoModifier);
    ModalAnswerer &closeByFrame();
    ModalAnswerer &custom(std::function<void(QWidget *)> act);
    // An answer by name, for data tables: "enter", "esc", "close" (the frame's close button),
    // "button:<text>" or "key:<letter>".
    ModalAnswerer &answer(const QString &how);
    // Does to w at once what answer(how) would do to the next modal widget, for a test that has
    // more to do on the same widget first.
    static void perform(QWidget *w, const QString &how);

    const QList<ModalRecord> &records() const { return m_records; }
    const ModalRecord &record(int i) const { return m_records.at(i); }
    // How many answers have been given so far.
    qsizetype answered() const { return m_performed; }
    // True once every queued answer has been given (or given up on).
    bool done() const { return m_performed >= m_actions.size(); }
    // Waits (bounded) until every answer has been given.
    bool waitDone(int timeoutMs = 5000);

private:
    void poll();

    QList<std::function<void(QWidget *)>> m_actions;
    QList<ModalRecord> m_records;
    qsizetype m_next = 0;      // the next answer to give
    qsizetype m_performed = 0; // answers given
    QPointer<QWidget> m_last;
    QTimer m_timer;
    int m_timeoutMs;
    int m_waitedMs = 0;
};
