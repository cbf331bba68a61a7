// What the socket components share; see socketbase.h.
#include "core/net/socketbase.h"

#include <QtGlobal>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sockets {

QString systemErrorDescription(int errorNumber)
{
    char buf[256];
    const char *text = ::strerror_r(errorNumber, buf, sizeof buf);
    QString s = QString::fromLocal8Bit(text);
    while (!s.isEmpty() && (s.back().isSpace() || s.back() == u'.' || s.back() == u'。'))
        s.chop(1);
    return s;
}

QString apiErrorText(const char *api, int errorNumber)
{
    return QStringLiteral("'%1' API でWindows ソケットエラー: %2 (%3)")
        .arg(QString::fromLatin1(api), systemErrorDescription(errorNumber), QString::number(errorNumber));
}

QString asyncErrorText(int errorNumber)
{
    return QStringLiteral("非同期ソケットエラー %1").arg(errorNumber);
}

QString busyText()
{
    return QStringLiteral("使用中のソケットは値を変更できません");
}

QString noSocketText()
{
    return QStringLiteral("新しいソケットを作成できません");
}

int listenBacklog()
{
    int backlog = SOMAXCONN;
    const int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[32];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n > 0) {
            buf[n] = '\0';
            char *end = nullptr;
            const long value = std::strtol(buf, &end, 10);
            if (end != buf && value > backlog && value <= INT_MAX)
                backlog = int(value);
        }
    }
    return backlog;
}

Limits Limits::bounded() const
{
    Limits l = *this;
    l.connectTimeoutMs = qMax(0, l.connectTimeoutMs);
    l.minTakeBytesPerSecond = qMax<qint64>(0, l.minTakeBytesPerSecond);
    l.takeWindowMs = qMax(1, l.takeWindowMs);
    l.takeFirstLookMs = qBound(1, l.takeFirstLookMs, l.takeWindowMs);
    l.replayWindowMs = qMax(1, l.replayWindowMs);
    l.replayBytesPerTurn = qMax<qsizetype>(1, l.replayBytesPerTurn);
    l.minReplayChunkBytes = qMax<qsizetype>(1, l.minReplayChunkBytes);
    l.maxReplayChunkBytes = qMax(l.minReplayChunkBytes, l.maxReplayChunkBytes);
    l.closeLingerMs = qMax(0, l.closeLingerMs);
    return l;
}

qsizetype Limits::replayChunkBytes(int replaysUnderWay) const
{
    return qBound(minReplayChunkBytes, replayBytesPerTurn / qMax(1, replaysUnderWay), maxReplayChunkBytes);
}

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = rlim_t(kWantedDescriptors);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
        wanted = limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace sockets
