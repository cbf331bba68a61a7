// The program's application object, and the desktop session manager's end of the session.
//
// The session manager first asks whether the session may end (commitDataRequest); the program
// consents by leaving that request alone, asking nothing. When the session manager then tells the
// program to end, Qt turns that into a Quit event for the application, which would close every
// window the ordinary way; Application reports that event first (quitRequested), so the main window
// can end as it does on a signal (core/sessionend.h) instead of asking whether to quit. (A Quit
// event also follows the last window's ordinary close; by then there is nothing left to end.)
#pragma once

#include <QApplication>

// The program's application object: reports a Quit event (the session manager ending the session)
// before Qt acts on it.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int &argc, char **argv) : QApplication(argc, argv) {}

signals:
    void quitRequested();

protected:
    bool event(QEvent *e) override;
};
