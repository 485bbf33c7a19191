// Line-oriented log on stdout. Every line is written whole and flushed at once, so a launcher
// reading the pipe sees each event as it happens, even with many connection threads.
#pragma once

#include <mutex>
#include <string>

namespace qvsim {

class Log {
  public:
    explicit Log(bool verbose) : verbose_(verbose) {}

    // Per-request traffic and connection events: printed only with --verbose.
    void traffic(const std::string& line);

    // Protocol anomalies and status lines: always printed.
    void notice(const std::string& line);

    bool verbose() const { return verbose_; }

  private:
    void write(const std::string& line);

    const bool verbose_;
    std::mutex mutex_;
};

}  // namespace qvsim
