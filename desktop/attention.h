// Asking for the user's attention for a window: its taskbar entry flashes, or the window manager
// marks it urgent, until the window is activated.
//
// Always through QApplication::alert. On X11 (the xcb platform), when the program was built with
// libxcb, the request is also flushed to the X server at once: Qt leaves it in its output buffer
// until it next has something to draw or to read, which for a minimised window may be long after
// the text came. Built without libxcb, the request goes out with Qt's next flush.
#pragma once

class QWidget;

namespace attention {

void request(QWidget *window);

} // namespace attention
