/*
 * Replaces the allocator and a set of socket and descriptor functions for the whole program with
 * forwarders that count and then call the C library. The counts are per thread and move only while
 * a CallCounter exists on that thread. They are never reset: a counter remembers the totals at its
 * start and read() gives the difference.
 */
#include "call_counter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);
extern "C" void __libc_free(void* pointer);

namespace {

// Both variables are constant-initialised, so malloc can consult them even when it is called
// before any constructor of the program has run.
thread_local bool tCounting = false;
thread_local qvbench::CallCounts tCounts;

void noteCall() {
    if (tCounting) ++tCounts.systemCalls;
}

void noteAllocation() {
    if (tCounting) ++tCounts.allocations;
}

// The C library's own definition of a function this file stands in for.
template <typename Function>
Function next(const char* name) {
    // RTLD_NEXT searches after the object that holds this code. A plain lookup would find the
    // forwarder of the same name and call it without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace qvbench {

// Counters on one thread must not overlap, because the flag is shared and the end of one stops the
// counting for the other. With a total of 500 calls at the start and 2500 at read(), the result is
// 2000.
CallCounter::CallCounter() : start_(tCounts) { tCounting = true; }
CallCounter::~CallCounter() { tCounting = false; }

CallCounts CallCounter::read() const {
    return {tCounts.systemCalls - start_.systemCalls, tCounts.allocations - start_.allocations};
}

}  // namespace qvbench

// ---- Allocations: the C library's allocator, counted ------------------------------------------

extern "C" void* malloc(std::size_t size) {
    // The allocator is reached through the __libc_ names and not through next(), since dlsym may
    // itself allocate and would come back here before the lookup had finished.
    noteAllocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size) {
    // Counts as one allocation even when the block is resized in place.
    noteAllocation();
    return __libc_realloc(pointer, size);
}

extern "C" void free(void* pointer) { __libc_free(pointer); }

// ---- System calls: each function below is one system call ------------------------------------

#define QVBENCH_FORWARD(ret, name, params, args)             \
    extern "C" ret name params {                             \
        static const auto real = next<ret(*) params>(#name); \
        noteCall();                                          \
        return real args;                                    \
    }

// The static local looks the C library's function up once, on the first call. Counting comes
// before the forwarded call, so nothing runs after it that could disturb errno, and a call that
// fails counts like one that succeeds.
QVBENCH_FORWARD(int, socket, (int domain, int type, int protocol), (domain, type, protocol))
QVBENCH_FORWARD(int, connect, (int fd, const sockaddr* address, socklen_t length),
                (fd, address, length))
QVBENCH_FORWARD(int, bind, (int fd, const sockaddr* address, socklen_t length),
                (fd, address, length))
QVBENCH_FORWARD(int, close, (int fd), (fd))
QVBENCH_FORWARD(ssize_t, send, (int fd, const void* data, size_t length, int flags),
                (fd, data, length, flags))
QVBENCH_FORWARD(ssize_t, recv, (int fd, void* buffer, size_t length, int flags),
                (fd, buffer, length, flags))
QVBENCH_FORWARD(ssize_t, read, (int fd, void* buffer, size_t length), (fd, buffer, length))
QVBENCH_FORWARD(ssize_t, write, (int fd, const void* data, size_t length), (fd, data, length))
QVBENCH_FORWARD(ssize_t, sendto,
                (int fd, const void* data, size_t length, int flags, const sockaddr* to,
                 socklen_t toLength),
                (fd, data, length, flags, to, toLength))
QVBENCH_FORWARD(ssize_t, recvfrom,
                (int fd, void* buffer, size_t length, int flags, sockaddr* from,
                 socklen_t* fromLength),
                (fd, buffer, length, flags, from, fromLength))
QVBENCH_FORWARD(int, poll, (pollfd * fds, nfds_t count, int timeout), (fds, count, timeout))
QVBENCH_FORWARD(int, select,
                (int count, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout),
                (count, readable, writable, failed, timeout))
QVBENCH_FORWARD(int, setsockopt, (int fd, int level, int name, const void* value, socklen_t length),
                (fd, level, name, value, length))
QVBENCH_FORWARD(int, getsockopt, (int fd, int level, int name, void* value, socklen_t* length),
                (fd, level, name, value, length))
QVBENCH_FORWARD(int, shutdown, (int fd, int how), (fd, how))

// fcntl and ioctl take one optional argument; every use here passes an integer or a pointer.
extern "C" int fcntl(int fd, int command, ...) {
    // The pointer type stays variadic, so the argument is passed on by the same calling convention
    // the C library's function expects.
    static const auto real = next<int (*)(int, int, ...)>("fcntl");
    va_list list;
    va_start(list, command);
    void* argument = va_arg(list, void*);
    va_end(list);
    noteCall();
    return real(fd, command, argument);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    static const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    va_list list;
    va_start(list, request);
    void* argument = va_arg(list, void*);
    va_end(list);
    noteCall();
    return real(fd, request, argument);
}
