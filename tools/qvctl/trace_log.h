// The library's wire trace for this run of qvctl: pointed at a private file before the first
// instance is created, read back after each step to say what was tried and, from the library's
// own `fail` lines, why a call failed; with --trace copied to standard error as the lines come.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trace_reader.h"

namespace qvctl {

class TraceLog {
  public:
    // echo: copy every line to standard error. A QVCONNECTOR_TRACE already set by the user is
    // kept: "1" turns echo on, a file name is read from its current end.
    explicit TraceLog(bool echo);
    ~TraceLog();  // finish()
    // Copies the last lines and removes the private file; later calls do nothing.
    void finish();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    bool echoing() const { return echo_; }

    // Creates an instance and returns it with the number its `create` line gives it; the number
    // is kUnknownInstance when that line is not in the trace (lines lost).
    ConnectorInstance* createInstance(const ConnectorConfig& config, int* number);
    static constexpr int kUnknownInstance = -1;

    // The number of events so far, to pass to since() after a step.
    std::size_t mark();
    // The events of one instance (every instance for 0, none for kUnknownInstance) after the
    // mark.
    std::vector<TraceEvent> since(std::size_t mark, int instance);

    // For a long-running qvctl (serve): drops the events older than keepSeconds before the
    // newest, and empties the private trace file once it has been read to its end and has grown
    // large. Marks stay valid; since() of a mark older than what is kept gives what is left.
    void forgetOlderThan(double keepSeconds);

  private:
    void readNewLines();  // with mutex_ held
    void echoLoop();

    std::string path_;
    bool ownsFile_ = false;
    bool echo_ = false;
    std::mutex mutex_;
    long long offset_ = 0;
    std::size_t forgotten_ = 0;  // events dropped from the front of events_
    std::string partial_;
    std::vector<TraceEvent> events_;
    std::atomic<bool> stopping_{false};
    bool finished_ = false;
    std::thread echoThread_;
};

}  // namespace qvctl
