// Library calls with qvctl's own time limit: each call runs on a thread of the instance's own, one
// after another in the order they were asked for, and qvctl waits for it at most the limit. A call
// that outlives the limit is left to end on its own (the library's own bounds end it); the calls
// asked for after it wait their turn behind it, so no two ever meet inside the instance.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qvctl {

class CallRunner {
  public:
    // Without a limit every call runs at once on the caller's thread.
    explicit CallRunner(std::optional<int> limitMs);
    // Waits for the calls still queued unless one was left running, which the process does not
    // wait for (main ends it with _Exit).
    ~CallRunner();
    CallRunner(const CallRunner&) = delete;
    CallRunner& operator=(const CallRunner&) = delete;

    // Runs the call; false when the limit passed first. What the call touches must be its own
    // (captured by value or shared), since it may still run after this returns.
    bool run(std::function<void()> call);
    // Queues the call without waiting for it.
    void post(std::function<void()> call);

    std::optional<int> limitMs() const { return limitMs_; }
    bool abandoned() const { return abandoned_; }

  private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> calls;
        std::uint64_t posted = 0;
        std::uint64_t finished = 0;
        bool stopping = false;
    };
    static void serve(const std::shared_ptr<Queue>& queue);
    std::uint64_t enqueue(std::function<void()> call);

    std::optional<int> limitMs_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::thread worker_;
    bool abandoned_ = false;
};

}  // namespace qvctl
