// The error the program's own code throws for a failure that the user is to be told of: a message
// in the user's words. Where it is caught and shown is the caller's business (the window's
// handlers show it in the application's error box).
//
// errorBoxText: the message as the error box shows it, with "." appended when the message's last
// character sorts after "." (so a message ending in a Japanese character or a digit gets one, one
// ending in ")" does not). Written here so a host with no box (the headless hub) says it alike.
#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

class AppError : public std::exception {
public:
    explicit AppError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

inline QString errorBoxText(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}
