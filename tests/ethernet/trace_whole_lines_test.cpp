// Every line the trace writes reaches its sink whole, whatever the sink takes: a terminal read
// slowly, a socket, a file that fills up; and a process forked while other threads write the
// trace goes on tracing. Each case runs a host in a child process of its own (the sink is chosen
// once per process) that fails calls from several threads; the test reads the sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qvconnector.h"

namespace {

using Clock = std::chrono::steady_clock;

// A trace line as the hosts below write them, whole.
const std::regex kWholeLine(
    R"(qvconnector [0-9]+\.[0-9]{6} #[0-9]+ )"
    R"((trace format=1 library=\S+|create handle=0x[0-9a-f]+ kind=ethernet|)"
    R"(address text=x result=invalid|)"
    R"(fail call=openConnection kind=address reason=address_text_invalid))"
    R"(( lost=[0-9]+)?)");

// Runs `body` in a child process and returns its exit code, or -1 when it did not end within
// timeoutMs (it is then killed).
int runChild(const std::function<int()>& body, int timeoutMs) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    if (pid < 0) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Refused opens, each an address line and a fail line, from `threads` threads.
void failOpens(int threads, int callsPerThread) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([callsPerThread] {
            const ConnectorConfig config = {QVCONNECTOR_ETHERNET, 0, 0};
            ConnectorInstance* instance = qvconnector_createInstance(&config);
            for (int i = 0; i < callsPerThread; ++i) qvconnector_openConnection(instance, "x");
            qvconnector_destroyInstance(instance);
        });
    }
    for (std::thread& worker : workers) worker.join();
}

// Every line of `text` is whole and the text ends with a line break.
void expectEveryLineWhole(const std::string& text, std::size_t atLeast) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the sink ends in a fragment";
    std::size_t lines = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = text.substr(begin, end - begin);
        EXPECT_TRUE(std::regex_match(line, kWholeLine)) << "torn: " << line;
        ++lines;
    }
    EXPECT_GE(lines, atLeast);
}

// Reads what fd holds, `piece` bytes at a time with `pauseMs` between reads, until `progress`
// has something to say or nothing comes for quietMs. Bounded by 30 s in all.
void readFor(int fd, std::string* text, std::size_t piece, int pauseMs, int progress, int quietMs) {
    std::vector<char> buffer(piece);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {progress, POLLIN, 0}};
        const int ready = ::poll(entries, progress >= 0 ? 2 : 1, quietMs);
        if (ready <= 0) return;
        if ((entries[0].revents & POLLIN) != 0) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) return;
            text->append(buffer.data(), static_cast<std::size_t>(got));
            if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        } else if ((entries[0].revents & (POLLHUP | POLLERR)) != 0) {
            return;
        }
        if (progress >= 0 && (entries[1].revents & (POLLIN | POLLHUP)) != 0) return;
    }
}

// A host whose standard error is `sinkFd` traces there (QVCONNECTOR_TRACE=1) from four threads,
// says so on `progress`, and once the reader has caught up (`goAhead` reaches its end) writes
// one line more: a line the sink took only part of must be finished by then.
[[noreturn]] void runStandardErrorHost(int sinkFd, int progress, int goAhead) {
    ::dup2(sinkFd, STDERR_FILENO);
    ::setenv("QVCONNECTOR_TRACE", "1", 1);
    failOpens(4, 200);
    (void)!::write(progress, "d", 1);
    char byte = 0;
    while (::read(goAhead, &byte, 1) < 0 && errno == EINTR) {
    }
    failOpens(1, 1);
    ::_exit(0);
}

// Runs the host on a sink whose other end, `readFd`, the test reads slowly while it writes.
std::string traceThroughSlowReader(int readFd, int writeFd, std::size_t piece) {
    int progress[2];
    int goAhead[2];
    if (::pipe(progress) != 0 || ::pipe(goAhead) != 0) return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(readFd);
        ::close(progress[0]);
        ::close(goAhead[1]);
        runStandardErrorHost(writeFd, progress[1], goAhead[0]);
    }
    ::close(writeFd);
    ::close(progress[1]);
    ::close(goAhead[0]);
    std::string text;
    readFor(readFd, &text, piece, 1, progress[0], 20000);  // slowly, while the threads write
    readFor(readFd, &text, 65536, 0, -1, 300);             // then everything that is there
    ::close(goAhead[1]);                                   // the last line
    readFor(readFd, &text, 65536, 0, -1, 2000);
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(progress[0]);
    return text;
}

TEST(TraceWholeLines, TerminalReadSlowly) {
    int master = -1;
    int slave = -1;
    termios raw{};
    ::cfmakeraw(&raw);  // no line-break translation: the bytes arrive as written
    ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    const std::string text = traceThroughSlowReader(master, slave, 700);
    ::close(master);
    expectEveryLineWhole(text, 10);
}

TEST(TraceWholeLines, SocketReadSlowly) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int small = 4096;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string text = traceThroughSlowReader(pair[0], pair[1], 700);
    ::close(pair[0]);
    expectEveryLineWhole(text, 10);
}

// A file that cannot grow past a limit (the process's file size limit stands in for a full
// disk): it ends with the last whole line that fitted.
TEST(TraceWholeLines, FileThatFillsUp) {
    char path[] = "/tmp/qvtrace-full-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const int exitCode = runChild(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{20000, 20000};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
            ::setenv("QVCONNECTOR_TRACE", path, 1);
            failOpens(4, 200);
            return 0;
        },
        20000);
    EXPECT_EQ(exitCode, 0);
    std::string text;
    const int reader = ::open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    readFor(reader, &text, 65536, 0, -1, 100);
    ::close(reader);
    ::unlink(path);
    EXPECT_LE(text.size(), 20000u);
    EXPECT_GT(text.size(), 15000u) << "the file was filled";
    expectEveryLineWhole(text, 10);
}

// Children forked while the host's threads write the trace each write their own lines and end:
// none starts with the trace's lock held by a thread it does not have.
TEST(TraceWholeLines, ChildrenForkedWhileThreadsWrite) {
    char path[] = "/tmp/qvtrace-fork-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    constexpr int kChildren = 40;
    const int exitCode = runChild(
        [&] {
            ::setenv("QVCONNECTOR_TRACE", path, 1);
            std::atomic<bool> stop{false};
            std::vector<std::thread> writers;
            for (int t = 0; t < 4; ++t) {
                writers.emplace_back([&stop] {
                    const ConnectorConfig config = {QVCONNECTOR_ETHERNET, 0, 0};
                    ConnectorInstance* instance = qvconnector_createInstance(&config);
                    while (!stop) qvconnector_openConnection(instance, "x");
                    qvconnector_destroyInstance(instance);
                });
            }
            // The children's own instance, made before any fork; a child touches no
            // heap (a sanitizer's allocator may itself not survive a fork from several threads).
            const ConnectorConfig config = {QVCONNECTOR_ETHERNET, 0, 0};
            ConnectorInstance* forChildren = qvconnector_createInstance(&config);
            int hung = 0;
            for (int child = 0; child < kChildren; ++child) {
                const int code = runChild(
                    [forChildren] {
                        for (int i = 0; i < 3; ++i) qvconnector_openConnection(forChildren, "x");
                        return 0;
                    },
                    5000);
                if (code != 0) ++hung;
            }
            stop = true;
            for (std::thread& writer : writers) writer.join();
            return hung == 0 ? 0 : 10 + hung;
        },
        120000);
    EXPECT_EQ(exitCode, 0) << "10 + the number of children that hung or failed";
    std::string text;
    const int reader = ::open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    readFor(reader, &text, 65536, 0, -1, 100);
    ::close(reader);
    ::unlink(path);
    expectEveryLineWhole(text, kChildren * 3);
}

}  // namespace
