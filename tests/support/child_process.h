// A native program started by a test, with what it writes collected as it arrives. Shared by the
// launchers of this directory; one implementation of ChildProcess per platform:
//   child_process_posix.cpp    posix_spawn, stdout and stderr through pipes;
//   child_process_windows.cpp  a Windows test process under Wine starting a Linux program.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

// Signal numbers of the program's own (Linux) side; the names are missing on Windows.
constexpr int kSignalInterrupt = 2;
constexpr int kSignalKill = 9;
constexpr int kSignalTerminate = 15;

using LinePredicate = std::function<bool(const std::vector<std::string>&)>;

// What a program wrote: stdout split into lines (without line ends), stderr as one text, and
// whether its output has ended. Safe to use from several threads.
class OutputLog {
  public:
    void appendOut(const char* data, std::size_t size);
    void appendErr(const char* data, std::size_t size);
    // No more output will come; a last line without a line end is kept.
    void end();

    // Waits until pred(lines) holds, output has ended, or timeoutMs passed; returns pred's value.
    bool waitUntil(int timeoutMs, const LinePredicate& pred) const;
    // Waits up to timeoutMs for the output to end.
    bool waitEnded(int timeoutMs) const;
    bool ended() const;

    std::vector<std::string> lines() const;
    std::string errText() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string pendingOut_;
    std::string errText_;
    bool ended_ = false;
};

class ChildProcess {
  public:
    ChildProcess();
    ~ChildProcess();  // terminates a program still running (SIGTERM, 2 s grace, then SIGKILL)
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path. False (with *error) when it could not be started.
    bool spawn(const std::vector<std::string>& argv, std::string* error);

    // The program's process id on its own system, or -1.
    long pid() const;

    const OutputLog& output() const { return output_; }

    // Waits up to timeoutMs for the program to end by itself; its exit code (128 + n after
    // signal n), or nullopt.
    std::optional<int> waitExit(int timeoutMs);

    // Sends the signal, then SIGKILL after graceMs. The exit code if it ended in time by itself.
    std::optional<int> terminate(int graceMs, int signal = kSignalTerminate);

  private:
    struct Platform;
    OutputLog output_;
    std::unique_ptr<Platform> platform_;
};

}  // namespace qvtest
