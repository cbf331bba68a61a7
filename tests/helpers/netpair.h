// Two network namespaces joined by a veth pair, for tests of what a real link does (shaped, cut).
//
// make() moves this process into a network namespace of its own and has a child process hold a
// second one (the peer's) until this process ends (finish(), or its exit); the link's hub side,
// "vh", is hubAddress/30 here, its peer side, "vr", peerAddress/30 there. Needs root and the ip
// tool; false when any of it cannot be made, for the caller to report as skipped.
#pragma once

#include <QByteArray>

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace netpair {

struct Pair {
    pid_t holder = -1;
    int holderPipe = -1;
    QByteArray hubAddress;

    // A command run quietly; whether it succeeded.
    static bool run(const QByteArray &command) { return std::system((command + " >/dev/null 2>&1").constData()) == 0; }
    // command as run in the peer's namespace.
    QByteArray inPeer(const QByteArray &command) const
    {
        return "nsenter -t " + QByteArray::number(holder) + " -n " + command;
    }

    bool make(const QByteArray &hub, const QByteArray &peer)
    {
        hubAddress = hub;
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
            return false;
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            return false;
        holder = ::fork();
        if (holder == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const char ok = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char byte;
            // Until the test process ends (its end of the pipe closes).
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        holderPipe = hold[1];
        char ok = 'n';
        if (holder < 0 || ::read(ready[0], &ok, 1) != 1 || ok != 'y')
            return false;
        ::close(ready[0]);
        return run("ip link set lo up") &&
               run("ip link add vh type veth peer name vr netns " + QByteArray::number(holder)) &&
               run("ip addr add " + hubAddress + "/30 dev vh") && run("ip link set vh up") &&
               run(inPeer("ip addr add " + peer + "/30 dev vr")) && run(inPeer("ip link set vr up"));
    }

    // A blocking connection to the hub's side of the link on port, made in the peer's namespace
    // (sends wait at most 10 s); -1 when it cannot be made.
    int connectFromPeer(quint16 port) const
    {
        const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int other =
            ::open(QByteArray("/proc/" + QByteArray::number(holder) + "/ns/net").constData(), O_RDONLY | O_CLOEXEC);
        int fd = -1;
        if (own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::setns(own, CLONE_NEWNET) != 0)
                std::abort();
        }
        for (int d : {own, other}) {
            if (d >= 0)
                ::close(d);
        }
        if (fd < 0)
            return -1;
        const timeval bound{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        ::inet_pton(AF_INET, hubAddress.constData(), &sin.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Lets the peer's namespace go.
    void finish()
    {
        if (holderPipe >= 0)
            ::close(holderPipe);
        holderPipe = -1;
        if (holder > 0)
            ::waitpid(holder, nullptr, 0);
        holder = -1;
    }
};

} // namespace netpair
