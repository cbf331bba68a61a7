// Ends of the run that come from outside: SIGTERM, SIGHUP and SIGINT, and the desktop session
// manager ending the session.
//
// These end the run the way a system shutdown does: no question is asked, and the main window is
// told to end (endRequested) so that its end sequence runs and the settings are saved.
// The signal handler itself only writes the signal's number into a pipe (async-signal-safe); the
// pipe is read on the GUI thread through a QSocketNotifier, and endRequested is emitted from there.
// The session manager's request to save is consented to and answered the same way.
// Only one SessionEnd may exist at a time; it restores the default signal dispositions when it goes.
#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

class SessionEnd : public QObject {
    Q_OBJECT
public:
    explicit SessionEnd(QObject *parent = nullptr);
    ~SessionEnd() override;

signals:
    // why: "SIGTERM", "SIGHUP", "SIGINT" or "session".
    void endRequested(const QString &why);

private:
    void readPipe();
    QSocketNotifier *m_notifier = nullptr;
};
