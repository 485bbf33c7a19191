// QVCONNECTOR_REASONS: a sink of the `trace`, `create` and `fail` lines alone, beside whatever
// QVCONNECTOR_TRACE asks for. Each case is a host in a child process of its own (both are read
// once per process): it sets the two variables, makes a call that is refused and one with a null
// argument, and exits; the test then reads what each sink got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eth_test_util.h"
#include "qvconnector.h"

namespace ethtest {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The event word of a trace line ("qvconnector T #N EVENT ...").
std::string eventOf(const std::string& line) {
    std::istringstream words(line);
    std::string prefix, time, instance, event;
    words >> prefix >> time >> instance >> event;
    return prefix == "qvconnector" ? event : "";
}

struct HostRun {
    std::string reasons;  // the reasons file
    std::string wire;     // the wire trace: its file, or standard error for "1"
    std::string error;    // standard error
};

// Runs the host with QVCONNECTOR_TRACE as `trace` says: nullptr unset, "FILE" a file of its own.
HostRun runHost(const char* trace, const std::string& refusedAddress) {
    char directory[] = "/tmp/qv-reasons-XXXXXX";
    EXPECT_NE(::mkdtemp(directory), nullptr);
    const std::string reasonsPath = std::string(directory) + "/reasons";
    const std::string wirePath = std::string(directory) + "/wire";
    const std::string errorPath = std::string(directory) + "/stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(error, 2);
        ::setenv("QVCONNECTOR_REASONS", reasonsPath.c_str(), 1);
        if (trace == nullptr) {
            ::unsetenv("QVCONNECTOR_TRACE");
        } else {
            ::setenv("QVCONNECTOR_TRACE", std::string(trace) == "FILE" ? wirePath.c_str() : trace,
                     1);
        }
        ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
        ConnectorInstance* instance = qvconnector_createInstance(&config);
        const bool opened = qvconnector_openConnection(instance, refusedAddress.c_str());
        const bool read = qvconnector_ipReader(instance, nullptr);
        qvconnector_destroyInstance(instance);
        ::_exit(instance != nullptr && !opened && !read ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    HostRun run{readFile(reasonsPath), "", readFile(errorPath)};
    if (trace != nullptr && std::string(trace) == "FILE") run.wire = readFile(wirePath);
    if (trace != nullptr && std::string(trace) == "1") run.wire = run.error;
    for (const std::string& name : {reasonsPath, wirePath, errorPath}) ::unlink(name.c_str());
    ::rmdir(directory);
    return run;
}

// Whatever the wire trace is set to, the reasons file holds the same lines: the trace's first
// line, the instance's create line and one fail line per failed call, and nothing else; the wire
// trace gets what it was asked for.
TEST(ReasonsOutput, SameLinesWhateverTheTrace) {
    const std::string address = testAddress();
    const std::string refused = "port_6653_refused,_port_7_refused";
    for (const char* trace : {static_cast<const char*>(nullptr), "0", "1", "FILE"}) {
        SCOPED_TRACE(trace == nullptr ? "unset" : trace);
        const HostRun run = runHost(trace, address);
        const std::vector<std::string> lines = linesOf(run.reasons);
        ASSERT_EQ(lines.size(), 4u) << run.reasons;
        EXPECT_EQ(eventOf(lines[0]), "trace") << lines[0];
        EXPECT_EQ(eventOf(lines[1]), "create") << lines[1];
        EXPECT_NE(lines[2].find(" fail call=openConnection kind=unreachable reason=" + refused),
                  std::string::npos)
            << lines[2];
        EXPECT_NE(lines[3].find(" fail call=ipReader kind=argument reason=argument_ip_is_null"),
                  std::string::npos)
            << lines[3];

        const bool wireOn = trace != nullptr && std::string(trace) != "0";
        if (!wireOn) {
            EXPECT_EQ(run.error, "");
            continue;
        }
        // The wire trace has the connection attempts besides the same fail lines.
        const std::vector<std::string> wire = linesOf(run.wire);
        int connects = 0;
        int fails = 0;
        for (const std::string& line : wire) {
            connects += eventOf(line) == "connect";
            fails += eventOf(line) == "fail";
        }
        EXPECT_EQ(connects, 2) << run.wire;
        EXPECT_EQ(fails, 2) << run.wire;
    }
}

// A reasons file that cannot be opened is said once on standard error; the wire trace goes on.
TEST(ReasonsOutput, UnopenedFileIsReportedAndTheTraceStays) {
    char directory[] = "/tmp/qv-reasons-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string errorPath = std::string(directory) + "/stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(error, 2);
        ::setenv("QVCONNECTOR_REASONS", "/nonexistent-directory/reasons", 1);
        ::setenv("QVCONNECTOR_TRACE", "1", 1);
        ConnectorConfig config{QVCONNECTOR_USB, 0, 0};
        qvconnector_destroyInstance(qvconnector_createInstance(&config));
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    const std::string error = readFile(errorPath);
    ::unlink(errorPath.c_str());
    ::rmdir(directory);
    EXPECT_NE(error.find("qvconnector: the reasons output is off: cannot open "
                         "/nonexistent-directory/reasons ("),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(" create handle="), std::string::npos) << error;
}

}  // namespace
}  // namespace ethtest
