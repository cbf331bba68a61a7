/*
 * Emits quitRequested before QApplication acts on a Quit event.
 */
#include "desktop/application.h"

bool Application::event(QEvent *e)
{
    if (e->type() == QEvent::Quit)
        emit quitRequested();
    return QApplication::event(e);
}
