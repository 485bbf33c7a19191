// A thread that takes no signals: the server's own signal thread is the one that waits for them,
// whichever thread starts a worker and whatever mask it has then.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace qvctl {

template <typename Function>
std::thread quietThread(Function&& function) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread(std::forward<Function>(function));  // inherits the full mask
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

}  // namespace qvctl
