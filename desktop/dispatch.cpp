// Runs event handlers and turns what they throw into the application's error box; see dispatch.h.
#include "desktop/dispatch.h"

#include "desktop/msgbox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QList>
#include <QPointer>
#include <QWidget>

namespace dispatch {
namespace {
std::function<void(const QString &)> g_reporter;
int g_boxesShown = 0;
// The failure boxes shown and not yet closed (a box deletes itself once answered).
QList<QPointer<QWidget>> g_failureBoxes;

QWidget *asFailureBox(QWidget *box)
{
    // Boxes deleted or no longer visible are dropped before each new one goes in, so the list does
    // not grow with every failure.
    g_failureBoxes.removeIf([](const QPointer<QWidget> &b) { return !b || !b->isVisible(); });
    g_failureBoxes.append(box);
    return box;
}
} // namespace

bool run(const std::function<void()> &handler)
{
    return run(handler, [](const QString &message) { showError(message); });
}

bool run(const std::function<void()> &handler, const std::function<void(const QString &)> &failed)
{
    try {
        handler();
        return true;
    } catch (const AppError &e) {
        failed(e.message());
    } catch (const std::exception &e) {
        failed(QString::fromLocal8Bit(e.what()));
    }
    return false;
}

QWidget *showError(const QString &message, std::function<void()> closed, QWidget *over)
{
    const QString text = errorBoxText(message);
    // The reporter gets the text with its "." already applied; the count below stays as it is,
    // since no box opens.
    if (g_reporter) {
        g_reporter(text);
        return nullptr;
    }
    ++g_boxesShown;
    return asFailureBox(msgbox::stop(applicationTitle(), text, std::move(closed), over));
}

QWidget *showFailureInformation(const QString &text, std::function<void()> closed, QWidget *over)
{
    return asFailureBox(msgbox::information(text, std::move(closed), over));
}

bool failureBoxOpen()
{
    // The list is only tidied when a box is added, so closed boxes can still be in it and
    // visibility is checked again.
    for (const QPointer<QWidget> &box : g_failureBoxes) {
        if (box && box->isVisible())
            return true;
    }
    return false;
}

// For "/usr/bin/MYAPP.x.bin" the file name is cut at the first "." to "MYAPP" and becomes "Myapp".
// The first letter keeps its case, a one-letter name stays as it is, and a name starting with "."
// gives an empty title.
QString applicationTitleFor(const QString &executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString applicationTitle()
{
    return applicationTitleFor(QCoreApplication::applicationFilePath());
}

void setReporter(std::function<void(const QString &)> reporter)
{
    g_reporter = std::move(reporter);
}

int boxesShown()
{
    return g_boxesShown;
}

} // namespace dispatch
