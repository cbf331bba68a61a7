// Window system abilities; see windowing.h.
#include "desktop/windowing.h"

#include <QGuiApplication>
#include <QWidget>

namespace windowing {

bool canKeepOnTop()
{
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

bool knowsWindowPosition()
{
    return canKeepOnTop();
}

void bringToFront(QWidget *window, const QString &token)
{
    // Qt's Wayland platform takes the token for the next activation request from here.
    if (!token.isEmpty() && !canKeepOnTop())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace windowing
