#include "bounded_lookup.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "host_lookup.h"
#include "quiet_thread.h"

namespace qvctl {

// A few at once: a lab's fleet names its instruments by address or from a local zone, and a
// resolver that hangs should hold no more than these.
constexpr std::size_t kLookupThreads = 4;

struct PendingLookup {
    std::string hostName;
    std::chrono::steady_clock::time_point deadline;
    bool done = false;
    LookupResult result;
};

namespace {

class LookupPool {
  public:
    void add(const std::shared_ptr<PendingLookup>& lookup) {
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(lookup);
        if (idle_ > 0) {
            work_.notify_one();
        } else if (threads_ < kLookupThreads) {
            ++threads_;
            // Never joined: a thread may be inside the resolver when the process ends.
            quietThread([this] { serve(); }).detach();
        }
    }

    LookupResult wait(const std::shared_ptr<PendingLookup>& lookup) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_until(lock, lookup->deadline, [&] { return lookup->done; })) {
            LookupResult late;
            late.timedOut = true;
            return late;
        }
        return lookup->result;
    }

  private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            const std::shared_ptr<PendingLookup> lookup = queue_.front();
            queue_.pop_front();
            if (std::chrono::steady_clock::now() >= lookup->deadline) continue;
            lock.unlock();
            LookupResult result;
            result.ip = lookUpIpv4(lookup->hostName, &result.why);
            lock.lock();
            lookup->result = std::move(result);
            lookup->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<PendingLookup>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// Made once and never destroyed: its threads may outlive everything else.
LookupPool& pool() {
    static LookupPool* const instance = new LookupPool;
    return *instance;
}

}  // namespace

std::shared_ptr<PendingLookup> beginLookup(const std::string& hostName,
                                           std::chrono::steady_clock::time_point deadline) {
    auto lookup = std::make_shared<PendingLookup>();
    lookup->hostName = hostName;
    lookup->deadline = deadline;
    pool().add(lookup);
    return lookup;
}

LookupResult finishLookup(const std::shared_ptr<PendingLookup>& lookup) {
    return pool().wait(lookup);
}

}  // namespace qvctl
