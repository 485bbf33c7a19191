// Whether an instrument's port answers at all, found with the exporter's own non-blocking
// connects before the library is called: the library's opens wait their fixed time on an address
// that never answers, and cannot be cut short. One thread settles every check in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvctl {

class PortWatch {
  public:
    using Clock = std::chrono::steady_clock;
    // Called once, on the watch's thread: silentPort 0 when a port answered (connected, refused
    // or failed at once: the library then says how), else the port that had not answered by the
    // deadline.
    using Done = std::function<void(int silentPort)>;

    PortWatch();
    ~PortWatch();  // drops the checks still in flight without calling them back
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    // Tries the frame port, then on a refusal the command port; nothing is sent on either, and
    // a connection made is closed at once.
    void check(std::uint32_t ip, Clock::time_point deadline, Done done);

    std::size_t inFlight();

  private:
    struct Check;
    void run();

    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::unique_ptr<Check>> incoming_;
    std::size_t inFlight_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qvctl
