/*
 * Runs calls one at a time on a worker thread that the first queued call starts. enqueue numbers
 * each call, serve counts the finished ones, and run waits until that count reaches its own
 * number. The worker shares ownership of the queue, so a detached one can go on using it after the
 * runner is gone.
 */
#include "call_runner.h"

#include <chrono>

namespace qvctl {

CallRunner::CallRunner(std::optional<int> limitMs) : limitMs_(limitMs) {}

CallRunner::~CallRunner() {
    if (!worker_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->changed.notify_all();
    if (abandoned_) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void CallRunner::serve(const std::shared_ptr<Queue>& queue) {
    std::unique_lock<std::mutex> lock(queue->mutex);
    for (;;) {
        queue->changed.wait(lock, [&] { return queue->stopping || !queue->calls.empty(); });
        // Calls left in the queue still run after stopping is set; the thread ends only once the
        // queue is empty.
        if (queue->calls.empty()) return;
        std::function<void()> call = std::move(queue->calls.front());
        queue->calls.pop_front();
        lock.unlock();
        call();
        lock.lock();
        ++queue->finished;
        queue->changed.notify_all();
    }
}

std::uint64_t CallRunner::enqueue(std::function<void()> call) {
    if (!worker_.joinable()) worker_ = std::thread(serve, queue_);
    const std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->calls.push_back(std::move(call));
    queue_->changed.notify_all();
    return ++queue_->posted;
}

bool CallRunner::run(std::function<void()> call) {
    if (!limitMs_) {
        call();
        return true;
    }
    const std::uint64_t number = enqueue(std::move(call));
    // The limit also covers the time spent waiting behind earlier calls.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*limitMs_);
    std::unique_lock<std::mutex> lock(queue_->mutex);
    if (queue_->changed.wait_until(lock, deadline, [&] { return queue_->finished >= number; })) {
        return true;
    }
    // Never reset, even if the call ends later, so the destructor will detach instead of join.
    abandoned_ = true;
    return false;
}

void CallRunner::post(std::function<void()> call) {
    if (!limitMs_) {
        call();
        return;
    }
    enqueue(std::move(call));
}

}  // namespace qvctl
