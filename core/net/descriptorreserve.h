// Descriptors kept free for the rest of the program, and a spare one for a full table. Internal to
// the socket components.
//
// A hub holds one descriptor per connection, so thousands of joiners could take the last free
// numbers under the process's limit, and the event loop (a wakeup pipe for a new thread), the log
// files and the desktop's services would then fail to open theirs. So the socket components keep
// the top kReservedDescriptors numbers below the soft limit for others: a connection accepted on a
// number there is closed at once (leavesReserve). When the table is full all the same (others took
// the rest), one spare descriptor, held from the first listen on, is given up for a moment to
// accept the oldest waiting joiner and close it (dropWaiting), so joiners are told at once instead
// of waiting in the system's listen queue, and a level-triggered listener does not spin; or to make
// a descriptor that cannot wait (withSpare: the thread's epoll watch).
#pragma once

#include <functional>

namespace sockets {

inline constexpr int kReservedDescriptors = 16;

// Whether a descriptor the components took leaves the reserve under the soft limit free.
bool leavesReserve(int fd);
// Takes the spare descriptor, if it is not held yet (the first listen does).
void holdSpareDescriptor();
// Grows the process's descriptor table to hold every number up to the soft limit (at most
// kWantedDescriptors) now, before a listen. The system grows it by doubling as numbers are taken,
// and in a process of several threads each growth blocks the taking thread until every processor
// has passed a quiescent point, tens of milliseconds: a storm of joiners would fill the listen
// queue while the loop waits in accept. The table never shrinks, so this costs once.
void growDescriptorTable();
// Accepts one connection waiting on listenFd with the spare given up, closes it and takes the spare
// again. False when none could be accepted even so.
bool dropWaiting(int listenFd);
// Runs make (which returns a new descriptor, or -1 with errno set) and, when it fails for want of
// descriptors, runs it once more with the spare given up; the spare is taken again afterwards.
int withSpare(const std::function<int()> &make);

} // namespace sockets
