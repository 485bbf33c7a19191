// ChildProcess for a Windows test process under Wine, starting a native Linux program (qvsim or
// another test helper). Wine runs a Linux program that CreateProcess names, but hands it no
// Windows pipe and returns no process handle, so native_launcher.sh runs it with its output,
// process id and exit status in files of a directory of its own, which a reader thread here
// follows. Native paths reach the Windows side through drive Z:, which Wine maps to /.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/child_process.h"
#include "support/command_line_windows.h"

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 10;
constexpr int kHeartbeatMs = 1000;
constexpr const char* kDirectoryFiles[] = {"out",  "err",      "pid",  "pid.new",
                                           "exit", "exit.new", "alive"};

std::string windowsPathOf(const std::string& nativePath) {
    std::string path = "Z:" + nativePath;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// Starts a native program with the given command line and forgets it: Wine keeps no handle.
bool startDetached(const std::string& commandLine) {
    std::string line = commandLine;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &info)) {
        return false;
    }
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    return true;
}

bool fileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool readWholeFile(const std::string& path, std::string* text) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    text->clear();
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text->append(buffer, got);
    CloseHandle(file);
    return true;
}

void writeWholeFile(const std::string& path, const std::string& text) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// Hands out, call by call, what has been appended to a file since the last call. The file may
// not exist yet.
class FileFollower {
  public:
    explicit FileFollower(std::string path) : path_(std::move(path)) {}
    ~FileFollower() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    FileFollower(const FileFollower&) = delete;
    FileFollower& operator=(const FileFollower&) = delete;

    template <typename Sink>
    void drain(Sink sink) {
        if (file_ == INVALID_HANDLE_VALUE) {
            file_ = CreateFileA(path_.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file_ == INVALID_HANDLE_VALUE) return;
        }
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(file_, buffer, sizeof buffer, &got, nullptr) && got > 0) sink(buffer, got);
    }

  private:
    std::string path_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

std::atomic<unsigned> directoryCounter{0};

}  // namespace

struct ChildProcess::Platform {
    std::string directory;  // Windows path of the program's own directory
    bool started = false;
    std::thread reader;
    std::atomic<bool> readerStop{false};

    mutable std::mutex mutex;
    std::condition_variable changed;
    long pid = -1;
    std::optional<int> exitCode;

    std::string file(const char* name) const { return directory + "\\" + name; }

    void follow(OutputLog& log) {
        FileFollower out(file("out"));
        FileFollower err(file("err"));
        auto toOut = [&](const char* data, DWORD size) { log.appendOut(data, size); };
        auto toErr = [&](const char* data, DWORD size) { log.appendErr(data, size); };
        auto lastBeat = Clock::now();
        while (!readerStop) {
            std::string text;
            if (pid < 0 && readWholeFile(file("pid"), &text) && !text.empty()) {
                std::lock_guard<std::mutex> lock(mutex);
                pid = std::strtol(text.c_str(), nullptr, 10);
                changed.notify_all();
            }
            // The launcher writes the exit file after the program's output is complete, so a
            // last drain after seeing it gets everything.
            const bool ended = readWholeFile(file("exit"), &text) && !text.empty();
            out.drain(toOut);
            err.drain(toErr);
            if (ended) {
                log.end();
                std::lock_guard<std::mutex> lock(mutex);
                exitCode = std::atoi(text.c_str());
                changed.notify_all();
                return;
            }
            if (Clock::now() - lastBeat >= std::chrono::milliseconds(kHeartbeatMs)) {
                writeWholeFile(file("alive"), "1");
                lastBeat = Clock::now();
            }
            Sleep(kPollMs);
        }
        log.end();
    }

    // Waits until pred() holds (with the mutex held) or timeoutMs passed.
    template <typename Pred>
    bool waitFor(int timeoutMs, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }

    void signal(int number) {
        long target = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            target = pid;
        }
        if (target <= 0) return;
        startDetached("/bin/sh -c \"kill -" + std::to_string(number) + " " +
                      std::to_string(target) + "\"");
    }

    void removeDirectory() {
        for (const char* name : kDirectoryFiles) DeleteFileA(file(name).c_str());
        RemoveDirectoryA(directory.c_str());
    }
};

ChildProcess::ChildProcess() : platform_(std::make_unique<Platform>()) {}

ChildProcess::~ChildProcess() {
    terminate(2000);
    platform_->readerStop = true;
    if (platform_->reader.joinable()) platform_->reader.join();
    if (platform_->started) platform_->removeDirectory();
}

bool ChildProcess::spawn(const std::vector<std::string>& argv, std::string* error) {
    Platform& p = *platform_;
    if (argv.empty() || !fileExists(windowsPathOf(argv[0]))) {
        *error = "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]) +
                 ": no such file (the Windows tests start programs of a native build)";
        return false;
    }
    const std::string nativeDirectory =
        std::string(QVTEST_NATIVE_SCRATCH) + "/" + std::to_string(GetCurrentProcessId()) + "-" +
        std::to_string(++directoryCounter) + "-" + std::to_string(GetTickCount64());
    p.directory = windowsPathOf(nativeDirectory);
    CreateDirectoryA(windowsPathOf(QVTEST_NATIVE_SCRATCH).c_str(), nullptr);
    if (!CreateDirectoryA(p.directory.c_str(), nullptr)) {
        *error = "cannot create " + p.directory + ": error " + std::to_string(GetLastError());
        return false;
    }
    p.started = true;
    writeWholeFile(p.file("alive"), "1");

    std::string commandLine =
        "/bin/sh " + quotedArgument(QVTEST_NATIVE_LAUNCHER) + " " + quotedArgument(nativeDirectory);
    for (const std::string& argument : argv) commandLine += " " + quotedArgument(argument);
    if (!startDetached(commandLine)) {
        *error = "cannot start /bin/sh: error " + std::to_string(GetLastError());
        return false;
    }
    p.reader = std::thread([this] { platform_->follow(output_); });
    return true;
}

long ChildProcess::pid() const {
    std::lock_guard<std::mutex> lock(platform_->mutex);
    return platform_->pid;
}

std::optional<int> ChildProcess::waitExit(int timeoutMs) {
    Platform& p = *platform_;
    if (!p.started) return std::nullopt;
    p.waitFor(timeoutMs, [&] { return p.exitCode.has_value(); });
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.exitCode;
}

std::optional<int> ChildProcess::terminate(int graceMs, int signal) {
    Platform& p = *platform_;
    if (!p.started || !p.reader.joinable()) return std::nullopt;
    // The launcher writes the process id as soon as the program runs.
    p.waitFor(2000, [&] { return p.pid > 0 || p.exitCode.has_value(); });
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.exitCode) return p.exitCode;
    }
    p.signal(signal);
    if (auto code = waitExit(graceMs)) return code;
    p.signal(kSignalKill);
    waitExit(2000);
    return std::nullopt;
}

}  // namespace qvtest
