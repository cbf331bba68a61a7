// Runs event handlers and turns what they throw into the application's error box; see dispatch.h.
#include "desktop/dispatch.h"

#include "desktop/msgbox.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace dispatch {
namespace {
std::function<void(const QString &)> g_reporter;
int g_boxesShown = 0;
int g_failureBoxesOpen = 0;
} // namespace

bool run(const std::function<void()> &handler)
{
    return run(handler, nullptr);
}

bool run(const std::function<void()> &handler, const BusyFallback &busy)
{
    try {
        handler();
        return true;
    } catch (const AppError &e) {
        showFailure(e.message(), busy);
    } catch (const std::exception &e) {
        showFailure(QString::fromLocal8Bit(e.what()), busy);
    }
    return false;
}

void showFailure(const QString &message, const BusyFallback &busy)
{
    if (busy && g_failureBoxesOpen > 0 && !g_reporter) {
        busy(errorBoxText(message));
        return;
    }
    showError(message);
}

FailureBoxScope::FailureBoxScope()
{
    ++g_failureBoxesOpen;
}

FailureBoxScope::~FailureBoxScope()
{
    --g_failureBoxesOpen;
}

int failureBoxesOpen()
{
    return g_failureBoxesOpen;
}

void showError(const QString &message)
{
    const QString text = errorBoxText(message);
    if (g_reporter) {
        g_reporter(text);
        return;
    }
    ++g_boxesShown;
    FailureBoxScope open;
    msgbox::stop(applicationTitle(), text);
}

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
