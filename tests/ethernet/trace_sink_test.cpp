// The trace never holds up or kills its host, whatever is at the other end of the sink: a FIFO
// nobody opened, a reader that never reads, a reader that goes away, a sink that cannot be
// opened at all. Each case runs a host in a child process of its own (the sink is chosen once per
// process) that traces from two threads and reports how it ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qvconnector.h"
#include "support/posix_pipe.h"

namespace {

// Lines each of the host's two threads writes: together far more than a pipe holds (64 KiB).
constexpr int kLinesPerThread = 1500;
constexpr int kHostLines = 2 * kLinesPerThread + 1;
// Far beyond what writing a few thousand lines takes; a host that waits on its reader never ends.
constexpr int kHostBoundMs = 20000;

// Exit codes of the host.
constexpr int kHostFine = 0;
constexpr int kNoInstance = 10;
constexpr int kSigpipeLeftBlocked = 11;
constexpr int kTraceInherited = 12;

// What the host tells the test on its progress pipe.
constexpr char kInstancesMade = 'i';
constexpr char kLinesWritten = 'l';

// Every descriptor of this process that names `path` has close-on-exec set, and there is one.
bool traceDescriptorsCloseOnExec(const std::string& path) {
    bool seen = false;
    for (int fd = 0; fd < 1024; ++fd) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[4096];
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (path != target) continue;
        seen = true;
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return false;
    }
    return seen;
}

void tell(int fd, char what) {
    while (::write(fd, &what, 1) < 0 && errno == EINTR) {
    }
}

// The host: makes two instances (a sink that cannot be opened must still be reported once),
// traces from two threads at once, waits for the test's go-ahead (the pipe's end), writes one
// line more, which can carry the count of those lost, and exits with one of the codes above.
[[noreturn]] void runHost(const std::string& setting, bool regularFile, int progress, int goAhead,
                          int errorOut) {
    if (errorOut >= 0) ::dup2(errorOut, STDERR_FILENO);
    ::setenv("QVCONNECTOR_TRACE", setting.c_str(), 1);
    const ConnectorConfig config = {QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* first = qvconnector_createInstance(&config);
    ConnectorInstance* second = qvconnector_createInstance(&config);
    if (first == nullptr || second == nullptr) ::_exit(kNoInstance);
    if (regularFile && !traceDescriptorsCloseOnExec(setting)) ::_exit(kTraceInherited);
    tell(progress, kInstancesMade);
    // An address that is not one is refused before any traffic, with one trace line each time.
    std::thread other([second] {
        for (int i = 0; i < kLinesPerThread; ++i) qvconnector_openConnection(second, "x");
    });
    for (int i = 0; i < kLinesPerThread; ++i) qvconnector_openConnection(first, "x");
    other.join();
    tell(progress, kLinesWritten);
    char byte = 0;
    while (::read(goAhead, &byte, 1) < 0 && errno == EINTR) {
    }
    qvconnector_openConnection(first, "x");
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGPIPE) == 1) ::_exit(kSigpipeLeftBlocked);
    qvconnector_destroyInstance(first);
    qvconnector_destroyInstance(second);
    ::_exit(kHostFine);
}

// A host process and the test's ends of its pipes.
class Host {
  public:
    Host(const std::string& setting, bool regularFile) {
        pid_ = ::fork();
        if (pid_ == 0) {
            progress_.closeRead();
            goAhead_.closeWrite();
            error_.closeRead();
            runHost(setting, regularFile, progress_.writeEnd(), goAhead_.readEnd(),
                    error_.writeEnd());
        }
        progress_.closeWrite();
        goAhead_.closeRead();
        error_.closeWrite();
    }
    ~Host() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool started() const { return pid_ > 0; }
    // The host's standard error, a pipe.
    int errorReadEnd() const { return error_.readEnd(); }
    void closeErrorReadEnd() { error_.closeRead(); }
    void goAhead() { goAhead_.closeWrite(); }

    // Waits up to timeoutMs for the host to report `what`; false when it ended or took longer.
    bool waitFor(char what, int timeoutMs) {
        pollfd entry{progress_.readEnd(), POLLIN, 0};
        char got = 0;
        return ::poll(&entry, 1, timeoutMs) == 1 && ::read(progress_.readEnd(), &got, 1) == 1 &&
               got == what;
    }

    // The host's exit code (128 + n after signal n), or -1 when it did not end within timeoutMs.
    // Its progress pipe reaches its end when it exits: that is the event waited on.
    int waitExit(int timeoutMs) {
        pollfd entry{progress_.readEnd(), POLLIN, 0};
        char byte = 0;
        for (;;) {
            if (::poll(&entry, 1, timeoutMs) != 1) return -1;
            if (::read(progress_.readEnd(), &byte, 1) <= 0) break;
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

  private:
    qvtest::Pipe progress_;
    qvtest::Pipe goAhead_;
    qvtest::Pipe error_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// Reads whatever the descriptor holds now, without waiting.
std::string drain(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) != 1 || (entry.revents & POLLIN) == 0) return text;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        lines.push_back(text.substr(begin, end - begin));
    }
    return lines;
}

// A path of the running test's own, removed with it.
class ScratchPath {
  public:
    ScratchPath() {
        const char* directory = std::getenv("TMPDIR");
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::string(directory != nullptr ? directory : "/tmp") + "/qvtrace-" +
                std::to_string(::getpid()) + "-" +
                std::to_string(std::hash<std::string>()(info->name()));
        ::unlink(path_.c_str());
    }
    ~ScratchPath() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// What a reader that held on gets: whole lines only, and, when lines were lost, a last line that
// counts them (the next line written counts those lost before it), so that every line is
// accounted for. The host's lines are its two instances'
// create lines and, for each refused open, the address line and the call's fail line.
void expectWholeLinesAndTheLossCounted(const std::string& text, bool lossExpected) {
    const std::regex whole(
        R"(^qvconnector [0-9]+\.[0-9]{6} #[0-9]+ )"
        R"((create handle=0x[0-9a-f]+ kind=ethernet|address text=x result=invalid|)"
        R"(fail call=openConnection kind=address reason=address_text_invalid))"
        R"(( lost=([0-9]+))?$)");
    std::vector<std::string> lines = linesOf(text);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(text.back(), '\n');
    // The sink's first line names the trace format; it is written before any of the host's.
    const std::regex format(R"(^qvconnector [0-9]+\.[0-9]{6} #0 trace format=1 library=\S+$)");
    ASSERT_TRUE(std::regex_match(lines.front(), format)) << lines.front();
    lines.erase(lines.begin());
    ASSERT_FALSE(lines.empty());
    long long lost = 0;
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        if (match[3].matched) lost += std::stoll(match[3]);
    }
    EXPECT_EQ(lost > 0, lossExpected);
    EXPECT_EQ(static_cast<long long>(lines.size()) + lost, 2 + 2 * kHostLines)
        << "every line is written or counted as lost";
}

std::string reportPattern(const std::string& path, const std::string& why) {
    return "qvconnector: the trace is off: cannot open " + path + " \\(" + why + "\\)\n";
}

TEST(TraceSink, SinkThatCannotBeOpenedIsReportedOnceAndTheHostRuns) {
    ScratchPath fifo;
    ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
    const struct {
        std::string setting;
        std::string why;
    } cases[] = {
        {fifo.path(), "no process has it open for reading"},
        {"/nonexistent-qvconnector-dir/trace.log", "[^\n)]+"},
        // Far longer than any path the system takes: reported whole all the same.
        {"/nonexistent-qvconnector-dir/" + std::string(6000, 'a'), "[^\n)]+"},
    };
    for (const auto& sink : cases) {
        SCOPED_TRACE(sink.setting);
        Host host(sink.setting, false);
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.waitFor(kInstancesMade, kHostBoundMs)) << "opening the sink waited";
        host.goAhead();
        EXPECT_EQ(host.waitExit(kHostBoundMs), kHostFine);
        const std::string error = drain(host.errorReadEnd());
        EXPECT_TRUE(std::regex_match(error, std::regex(reportPattern(sink.setting, sink.why))))
            << error;
    }
}

enum class Sink { Fifo, StandardErrorPipe };
enum class Reader { ReadsAfterTheLines, Leaves };

struct SinkCase {
    const char* name;
    Sink sink;
    Reader reader;
};

void PrintTo(const SinkCase& sinkCase, std::ostream* out) { *out << sinkCase.name; }

class TraceSinkReaders : public testing::TestWithParam<SinkCase> {};

// The reader holds the sink open but reads nothing while the host writes (the pipe fills after
// about a thousand lines), or goes away once the sink is open. Either way the host writes every
// line without waiting and ends normally, not by SIGPIPE, with its signal mask as it was.
TEST_P(TraceSinkReaders, HostNeverWaitsNorDies) {
    ScratchPath fifo;
    int reader = -1;
    std::string setting = "1";
    if (GetParam().sink == Sink::Fifo) {
        ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
        reader = ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        setting = fifo.path();
    }
    Host host(setting, false);
    ASSERT_TRUE(host.started());
    if (GetParam().sink == Sink::StandardErrorPipe) reader = host.errorReadEnd();
    ASSERT_TRUE(host.waitFor(kInstancesMade, kHostBoundMs));
    if (GetParam().reader == Reader::Leaves) {
        if (GetParam().sink == Sink::Fifo) {
            ::close(reader);
        } else {
            host.closeErrorReadEnd();
        }
        reader = -1;
    }
    ASSERT_TRUE(host.waitFor(kLinesWritten, kHostBoundMs)) << "the host waited on its reader";
    const std::string text = reader >= 0 ? drain(reader) : "";
    host.goAhead();
    EXPECT_EQ(host.waitExit(kHostBoundMs), kHostFine);
    if (GetParam().reader == Reader::ReadsAfterTheLines) {
        const std::string rest = drain(reader);
        expectWholeLinesAndTheLossCounted(text + rest, true);
    }
    if (GetParam().sink == Sink::Fifo && reader >= 0) ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, TraceSinkReaders,
    testing::Values(SinkCase{"FifoNeverRead", Sink::Fifo, Reader::ReadsAfterTheLines},
                    SinkCase{"FifoReaderLeaves", Sink::Fifo, Reader::Leaves},
                    SinkCase{"StandardErrorNeverRead", Sink::StandardErrorPipe,
                             Reader::ReadsAfterTheLines},
                    SinkCase{"StandardErrorReaderLeaves", Sink::StandardErrorPipe, Reader::Leaves}),
    [](const testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

// A file sink takes every line, and a program the host starts does not inherit it.
TEST(TraceSink, FileTakesEveryLineAndIsNotInherited) {
    ScratchPath file;
    Host host(file.path(), true);
    ASSERT_TRUE(host.started());
    host.goAhead();
    EXPECT_EQ(host.waitExit(kHostBoundMs), kHostFine) << "12: the trace file is inherited";
    std::string text;
    const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    text = drain(fd);
    ::close(fd);
    expectWholeLinesAndTheLossCounted(text, false);
}

}  // namespace
