// What the window system lets a program do with its windows, and bringing a window to the front
// when the user asked for it (a tray click, a notification's action).
//
// Under Wayland a client cannot put its window above others nor know or choose where it is, and a window is activated
// only with an activation token from the program the user acted in; under X11 both are the window manager's to grant.
#pragma once

#include <QString>

class QWidget;

namespace windowing {

// Whether the platform can keep a window above the others (false under Wayland).
bool canKeepOnTop();

// Whether a program learns where its windows are on the screen and can place them (false under
// Wayland, where every window's position reads as 0, 0).
bool knowsWindowPosition();

// Shows window (restored if minimised or hidden), raises it and asks for it to be activated.
// token: an activation token that came with the user's action, or empty.
void bringToFront(QWidget *window, const QString &token = {});

} // namespace windowing
