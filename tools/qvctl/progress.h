// A spinner and a status line on standard error while qvctl waits, shown only when standard
// error is a terminal (never when it is piped, nor beside --json output or the echoed trace).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qvctl {

// Whether a run with these options may draw progress at all.
bool progressWanted(bool json, bool traceEchoed);

class Progress {
  public:
    // status(seconds since the start) is asked for the line's text a few times a second; the line
    // appears once the wait has lasted a moment, so quick steps draw nothing. Does nothing unless
    // enabled.
    Progress(bool enabled, std::function<std::string(double seconds)> status);
    ~Progress();  // erases the line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

  private:
    void loop();
    void draw(const std::string& text);

    std::function<std::string(double seconds)> status_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> stopping_{false};
    std::size_t drawnWidth_ = 0;
    std::thread thread_;
};

}  // namespace qvctl
