// Descriptors kept free for the rest of the program; see descriptorreserve.h.
#include "core/net/descriptorreserve.h"

#include "core/net/socketbase.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sockets {
namespace {

// The socket components run on the GUI thread; the spare is the process's one.
int g_spare = -1;

bool outOfDescriptors(int errorNumber)
{
    return errorNumber == EMFILE || errorNumber == ENFILE;
}

void takeSpare()
{
    if (g_spare < 0)
        g_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void giveUpSpare()
{
    if (g_spare >= 0)
        ::close(g_spare);
    g_spare = -1;
}

} // namespace

bool leavesReserve(int fd)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    return rlim_t(fd) + kReservedDescriptors < limit.rlim_cur;
}

void holdSpareDescriptor()
{
    takeSpare();
}

void growDescriptorTable()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t top = rlim_t(kWantedDescriptors);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < top)
        top = limit.rlim_cur;
    takeSpare();
    if (g_spare < 0 || top < 2)
        return;
    // The lowest free number at or above top - 1: the table is grown to hold it.
    const int high = ::fcntl(g_spare, F_DUPFD_CLOEXEC, int(top - 1));
    if (high >= 0)
        ::close(high);
}

bool dropWaiting(int listenFd)
{
    giveUpSpare();
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    takeSpare();
    return fd >= 0;
}

int withSpare(const std::function<int()> &make)
{
    int fd = make();
    if (fd >= 0 || !outOfDescriptors(errno))
        return fd;
    giveUpSpare();
    fd = make();
    const int err = errno;
    takeSpare();
    errno = err;
    return fd;
}

} // namespace sockets
