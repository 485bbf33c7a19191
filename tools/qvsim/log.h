// Line-oriented log on stdout, or handed to a sink of the caller's (qvsim usb, whose stdout is
// PROGRAM's, puts the lines of its TCP half in its own log, which stamps them itself). Every
// line is written whole and flushed at once, so a launcher reading the pipe sees each event as it
// happens, even with many connection threads. With
// --verbose every line starts with the time on the monotonic clock, in seconds with microsecond
// resolution ("12.345678 frame rx=..."), the clock the library's wire trace uses, so that the
// two logs can be laid side by side.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace qvsim {

class Log {
  public:
    using Sink = std::function<void(const std::string& line)>;
    explicit Log(bool verbose, Sink sink = nullptr) : verbose_(verbose), sink_(std::move(sink)) {}

    // Per-request traffic and connection events: printed only with --verbose.
    void traffic(const std::string& line);

    // Protocol anomalies and status lines: always printed.
    void notice(const std::string& line);

    bool verbose() const { return verbose_; }

  private:
    void write(const std::string& line);

    const bool verbose_;
    const Sink sink_;
    std::mutex mutex_;
};

}  // namespace qvsim
