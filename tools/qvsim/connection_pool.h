// One thread per accepted connection, each owning its socket. Finished threads are joined as
// new connections arrive; every thread is joined before the pool goes away.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "unique_fd.h"

namespace qvsim {

class ConnectionPool {
  public:
    // Sessions block in poll() on the stop descriptor too, so joining ends promptly after a stop.
    ~ConnectionPool() { joinAll(); }

    using Session = std::function<void(int fd)>;

    // Runs session(fd) on a new thread, which closes the socket when the session returns.
    void start(UniqueFd socket, Session session);

    // Joins the threads whose session has returned.
    void reapFinished();

    std::size_t active() const { return workers_.size(); }

    void joinAll();

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers_;
};

}  // namespace qvsim
