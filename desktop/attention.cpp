// Asking for attention; see attention.h.
#include "desktop/attention.h"

#include <QApplication>
#include <QWidget>

#if KELMORA_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace attention {

void request(QWidget *window)
{
    QApplication::alert(window);
#if KELMORA_HAVE_XCB
    // Only the xcb platform's connection is one to flush (the offscreen platform answers for X11
    // too, without one).
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    if (auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->connection())
        xcb_flush(x11->connection());
#endif
}

} // namespace attention
