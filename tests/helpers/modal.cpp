// Answers modal widgets for tests; see modal.h.
#include "helpers/modal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace {
// Also the unit in which waiting is counted: each idle poll adds this much, whatever time really
// passed.
constexpr int kPollMs = 10;
}

ModalAnswerer::ModalAnswerer(int timeoutMs) : m_timeoutMs(timeoutMs)
{
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
}

ModalAnswerer::~ModalAnswerer() = default;

ModalAnswerer &ModalAnswerer::custom(std::function<void(QWidget *)> act)
{
    // Action and record are appended together, so one index serves both lists. Starting the timer
    // again matters when the queue had run out and poll() had stopped it.
    m_actions.append(std::move(act));
    m_records.append(ModalRecord{});
    m_timer.start();
    return *this;
}

ModalAnswerer &ModalAnswerer::clickButton(const QString &text)
{
    return answer(QStringLiteral("button:") + text);
}

ModalAnswerer &ModalAnswerer::pressKey(int key, Qt::KeyboardModifiers mods)
{
    return custom([key, mods](QWidget *w) {
        QWidget *target = w->focusWidget() ? w->focusWidget() : w;
        QTest::keyClick(target, Qt::Key(key), mods);
    });
}

ModalAnswerer &ModalAnswerer::closeByFrame()
{
    return answer(QStringLiteral("close"));
}

ModalAnswerer &ModalAnswerer::answer(const QString &how)
{
    // The name is interpreted only when its widget comes, so an unknown one is fatal then and not
    // while queueing.
    return custom([how](QWidget *w) { perform(w, how); });
}

void ModalAnswerer::perform(QWidget *w, const QString &how)
{
    QWidget *focus = w->focusWidget() ? w->focusWidget() : w;
    if (how == QLatin1String("enter")) {
        QTest::keyClick(focus, Qt::Key_Return);
    } else if (how == QLatin1String("esc")) {
        QTest::keyClick(focus, Qt::Key_Escape);
    } else if (how == QLatin1String("close")) {
        w->close();
    } else if (how.startsWith(QLatin1String("button:"))) {
        // Skips the seven characters of "button:", so "button:OK" looks for "OK". The match is
        // exact, including any "&" that marks a mnemonic.
        const QString text = how.mid(7);
        for (QAbstractButton *b : w->findChildren<QAbstractButton *>()) {
            if (b->text() == text) {
                b->click();
                // The click may close or even destroy the dialog, so the list of buttons is not
                // touched again.
                return;
            }
        }
        qWarning("ModalAnswerer: no button %s", qPrintable(text));
    } else if (how.startsWith(QLatin1String("key:")) && how.size() == 5) {
        // "key:y" has five characters; mid(4) leaves "y", which gives Qt::Key_Y, sent without
        // modifiers.
        QTest::keyClick(focus, QKeySequence(how.mid(4))[0].key());
    } else {
        qFatal("ModalAnswerer: unknown answer %s", qPrintable(how));
    }
}

void ModalAnswerer::poll()
{
    if (m_next >= m_actions.size()) {
        m_timer.stop();
        return;
    }
    QWidget *w = QApplication::activeModalWidget();
    // A widget already answered may stay active for some polls and must not use up the next
    // answer. As a QPointer, m_last turns null when its widget is destroyed, so a new widget at
    // the same address still counts as new.
    if (!w || w == m_last) {
        m_waitedMs += kPollMs;
        // With a timeout of 5000 the 501st idle poll in a row gives up (5010 > 5000).
        if (m_waitedMs > m_timeoutMs) {
            m_timer.stop();
            m_next = m_performed = m_actions.size(); // give up; records stay unseen
        }
        return;
    }
    m_waitedMs = 0;
    m_last = w;
    ModalRecord &r = m_records[m_next];
    r.seen = true;
    r.caption = w->windowTitle();
    if (auto *box = qobject_cast<QMessageBox *>(w)) {
        r.text = box->text();
        r.icon = box->icon();
        for (QAbstractButton *b : box->buttons())
            r.buttons.append(b->text());
    }
    if (auto *focused = qobject_cast<QAbstractButton *>(w->focusWidget()))
        r.focusText = focused->text();
    // Acted on once this poll has returned: an action may itself wait (a test's own loop), and
    // this timer is not fired again while its own slot is still running.
    auto act = m_actions[m_next++];
    // m_next has already moved on, but m_performed grows only after the action returns, so done()
    // stays false while it runs. If the widget is destroyed first, the action is skipped yet still
    // counted, or waitDone() would run to its timeout.
    QTimer::singleShot(0, this, [this, act, target = QPointer<QWidget>(w)] {
        if (target)
            act(target);
        ++m_performed;
    });
}

bool ModalAnswerer::waitDone(int timeoutMs)
{
    return QTest::qWaitFor([this] { return done(); }, timeoutMs);
}
