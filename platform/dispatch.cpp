// Runs event handlers and turns what they throw into the application's error box; see dispatch.h.
#include "platform/dispatch.h"

#include "platform/msgbox.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace dispatch {
namespace {
std::function<void(const QString &)> g_reporter;
int g_boxesShown = 0;
} // namespace

// True only when the handler returned normally. A caught exception is shown before false comes
// back, and one of any other type passes on to the caller.
bool run(const std::function<void()> &handler)
{
    try {
        handler();
        return true;
    } catch (const AppError &e) {
        showError(e.message());
    } catch (const std::exception &e) {
        showError(QString::fromLocal8Bit(e.what()));
    }
    return false;
}

QString errorBoxText(const QString &message)
{
    // Compares character codes: "Disk full" gains a full stop, as does a final digit or "?", while
    // a final ".", "!" or ")" stays as it is.
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

void showError(const QString &message)
{
    const QString text = errorBoxText(message);
    if (g_reporter) {
        g_reporter(text);
        return;
    }
    // Counted before the box opens; messages given to a reporter are not counted.
    ++g_boxesShown;
    msgbox::stop(applicationTitle(), text);
}

QString applicationTitleFor(const QString &executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    // Cuts at the first dot, so "/opt/KELMORA.1.bin" gives "KELMORA", then "Kelmora" below.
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

// An empty function brings the message box back.
void setReporter(std::function<void(const QString &)> reporter)
{
    g_reporter = std::move(reporter);
}

int boxesShown()
{
    return g_boxesShown;
}

} // namespace dispatch
