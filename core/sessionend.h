// Ends of the run that come from outside: SIGTERM, SIGHUP and SIGINT.
//
// These end the run the way a system shutdown does: no question is asked, and the main window is
// told to end (endRequested) so that its end sequence runs and the settings are saved.
// The signal handler itself only writes the signal's number into a pipe (async-signal-safe); the
// pipe is read on the GUI thread through a QSocketNotifier, and endRequested is emitted from there.
//
// The desktop session manager's end comes through the program's application object
// (desktop/application.h).
// Only one SessionEnd may exist at a time; it restores the default signal dispositions when it goes.
//
// SIGPIPE is ignored for the whole process (ignoreBrokenPipe, also done by the constructor, and
// never undone): a write to a stderr or stdout whose reader has gone (a pipe to a logger that
// died) then fails with EPIPE instead of killing the program before it has saved its settings.
#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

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
