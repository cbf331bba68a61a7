// Ends of the run that come from outside: SIGTERM, SIGHUP and SIGINT, and the desktop session
// manager ending the session.
//
// These end the run the way a system shutdown does: no question is asked, and the main window is
// told to end (endRequested) so that its end sequence runs and the settings are saved.
// The signal handler itself only writes the signal's number into a pipe (async-signal-safe); the
// pipe is read on the GUI thread through a QSocketNotifier, and endRequested is emitted from there.
//
// The desktop session manager first asks whether the session may end (commitDataRequest); the
// program consents by leaving that request alone, asking nothing. When the session manager then
// tells the program to end, Qt turns that into a Quit event for the application, which would close
// every window the ordinary way; the program's Application class reports that event first
// (quitRequested), so the main window can end as it does on a signal instead of asking whether to
// quit. (A Quit event also follows the last window's ordinary close; by then there is nothing left
// to end.)
// Only one SessionEnd may exist at a time; it restores the default signal dispositions when it goes.
//
// SIGPIPE is ignored for the whole process (ignoreBrokenPipe, also done by the constructor, and
// never undone): a write to a stderr or stdout whose reader has gone (a pipe to a logger that
// died) then fails with EPIPE instead of killing the program before it has saved its settings.
#pragma once

#include <QApplication>
#include <QObject>
#include <QString>

class QSocketNotifier;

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

class SessionEnd : public QObject {
    Q_OBJECT
public:
    explicit SessionEnd(QObject *parent = nullptr);
    ~SessionEnd() override;

    // Call first thing in main, before anything may write a warning.
    static void ignoreBrokenPipe();

signals:
    // why: "SIGTERM", "SIGHUP" or "SIGINT".
    void endRequested(const QString &why);

private:
    void readPipe();
    QSocketNotifier *m_notifier = nullptr;
};
