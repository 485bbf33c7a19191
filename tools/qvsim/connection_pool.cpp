/*
 * Runs each session on its own thread, with a shared flag telling which threads can be joined
 * without a long wait. The worker list has no lock.
 */
#include "connection_pool.h"

namespace qvsim {

void ConnectionPool::start(UniqueFd socket, Session session) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([fd = std::make_shared<UniqueFd>(std::move(socket)), session, done] {
        session(fd->get());
        fd->reset();
        // Set last, after the socket is released, so joining a flagged thread waits only for its
        // exit.
        done->store(true);
    });
    workers_.push_back({std::move(thread), std::move(done)});
}

void ConnectionPool::reapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void ConnectionPool::joinAll() {
    for (Worker& worker : workers_) worker.thread.join();
    workers_.clear();
}

}  // namespace qvsim
