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
namespace {

int g_closeLingerMs = kCloseLingerMs;
qint64 g_minTakeBytesPerSecond = kMinTakeBytesPerSecond;
int g_takeWindowMs = kTakeWindowMs;
int g_takeFirstLookMs = kTakeFirstLookMs;
int g_replayWindowMs = kReplayWindowMs;
qsizetype g_replayBytesPerTurn = kReplayBytesPerTurn;
qsizetype g_minReplayChunk = kMinReplayChunkBytes;
qsizetype g_maxReplayChunk = kMaxReplayChunkBytes;

} // namespace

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

int closeLingerMs()
{
    return g_closeLingerMs;
}

void setCloseLingerMs(int msecs)
{
    g_closeLingerMs = qMax(0, msecs);
}

qint64 minTakeBytesPerSecond()
{
    return g_minTakeBytesPerSecond;
}

int takeWindowMs()
{
    return g_takeWindowMs;
}

void setTakeFloor(qint64 bytesPerSecond, int windowMs)
{
    g_minTakeBytesPerSecond = qMax<qint64>(0, bytesPerSecond);
    g_takeWindowMs = qMax(1, windowMs);
}

int takeFirstLookMs()
{
    return qMin(g_takeFirstLookMs, g_takeWindowMs);
}

void setTakeFirstLookMs(int msecs)
{
    g_takeFirstLookMs = qMax(1, msecs);
}

int replayWindowMs()
{
    return g_replayWindowMs;
}

void setReplayWindowMs(int msecs)
{
    g_replayWindowMs = qMax(1, msecs);
}

qsizetype replayChunkBytes(int replaysUnderWay)
{
    return qBound(g_minReplayChunk, g_replayBytesPerTurn / qMax(1, replaysUnderWay), g_maxReplayChunk);
}

void setReplayShare(qsizetype bytesPerTurn, qsizetype minChunk, qsizetype maxChunk)
{
    g_minReplayChunk = qMax<qsizetype>(1, minChunk);
    g_maxReplayChunk = qMax(g_minReplayChunk, maxChunk);
    g_replayBytesPerTurn = qMax<qsizetype>(1, bytesPerTurn);
}

namespace {
DeadPeerTimes g_deadPeerTimes;
}

void setDeadPeerTimes(const DeadPeerTimes &times)
{
    g_deadPeerTimes = times;
}

DeadPeerTimes deadPeerTimes()
{
    return g_deadPeerTimes;
}

void defaultDispatch(const std::function<void()> &work)
{
    // No box down here: an owner that shows errors gives its own dispatcher.
    try {
        work();
    } catch (const std::exception &error) {
        qWarning("%s", error.what());
    }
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
