// Whatever QVCONNECTOR_TRACE is (unset, 0, 1 or a file of the user's), the header throws the
// same kind and reason for each failure, and the user's trace holds what was asked for. Each
// setting runs the failure table in a process of its own (cpp_failure_table), since the
// library reads its settings once per process. Also: host names, as qvctl takes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <qvconnector.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sim_process.h"

namespace {

struct TableRun {
    std::vector<std::string> lines;
    std::string error;
};

// The table under this setting (nullptr: unset), with NAME=ADDRESS arguments.
TableRun runTable(const char* trace, const std::vector<std::string>& instruments) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "QVCONNECTOR_TRACE", "-u",
                                     "QVCONNECTOR_REASONS"};
    if (trace != nullptr) argv.push_back(std::string("QVCONNECTOR_TRACE=") + trace);
    argv.push_back(QV_FAILURE_TABLE);
    argv.insert(argv.end(), instruments.begin(), instruments.end());
    qvtest::ChildProcess child;
    std::string why;
    TableRun run;
    if (!child.spawn(argv, &why)) {
        ADD_FAILURE() << why;
        return run;
    }
    EXPECT_EQ(child.waitExit(60000), 0);
    EXPECT_TRUE(child.output().waitEnded(5000));
    run.lines = child.output().lines();
    run.error = child.output().errText();
    return run;
}

std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(CppTraceSettings, SameReasonsWhateverTheTrace) {
    const std::string refused = qvtest::loopbackAddressFor(qvtest::currentTestName() + "refused");
    qvtest::SimProcess silent({"--no-command", "--fault", "silent"}, "silent");
    qvtest::SimProcess garbled({"--no-command", "--fault", "garbage:3"}, "garbled");
    QVTEST_REQUIRE_SIM(silent);
    QVTEST_REQUIRE_SIM(garbled);
    const std::vector<std::string> expected = {
        "refused|unreachable|port 6653 refused, port 7 refused",
        "silent|timeout|no reply within 2 s",
        "garbled|garbled|reply of 3 bytes, not one frame",
        "closed|closed|closed by the instrument",
        "address|address|address text invalid",
        "argument|argument|the position must be 0 to 31",
        "usb|usb|USB not found (type 7, position 31)",
    };
    const std::string userFile =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
        "/qvconnector-cpp-settings-" + std::to_string(getpid()) + ".log";
    std::remove(userFile.c_str());
    int index = 0;
    for (const char* trace : {static_cast<const char*>(nullptr), "0", "1", userFile.c_str()}) {
        SCOPED_TRACE(trace == nullptr ? "unset" : trace);
        // An instrument closes once: each run has one of its own.
        qvtest::SimProcess closing({"--no-command", "--fault", "close-after:1"},
                                   "closed" + std::to_string(index++));
        QVTEST_REQUIRE_SIM(closing);
        const TableRun run =
            runTable(trace, {"refused=" + refused, "silent=" + silent.address(),
                             "garbled=" + garbled.address(), "closed=" + closing.address()});
        EXPECT_EQ(run.lines, expected) << run.error;
        // The user's trace: nothing for unset and 0, every line for 1 and the file.
        const bool wireOn = trace != nullptr && std::string(trace) != "0";
        const std::string wire = trace == userFile.c_str() ? fileText(userFile) : run.error;
        EXPECT_EQ(wire.find("connect addr=" + silent.address() + " port=6653 result=connected") !=
                      std::string::npos,
                  wireOn)
            << wire;
        EXPECT_EQ(wire.find(" fail call=openConnection kind=usb ") != std::string::npos, wireOn)
            << wire;
    }
    std::remove(userFile.c_str());
}

// localhost is 127.0.0.1, which no other test of these suites uses.
TEST(CppHostNames, LocalhostReachesTheInstrumentOnIt) {
    qvtest::SimProcess sim(qvtest::SimProcess::FixedAddress{"127.0.0.1"},
                           {"--no-command", "--board-id", "0x0b0b"});
    QVTEST_REQUIRE_SIM(sim);
    auto instrument = qvconnector::Instrument::ethernet("localhost");
    EXPECT_EQ(instrument.readRegister(20), 0x0b0b);
}

TEST(CppHostNames, ANameWithoutAnAddressFailsInQvctlsWords) {
    const std::string name = "no-such-instrument.invalid";
    try {
        qvconnector::Instrument::ethernet(name);
        ADD_FAILURE() << name << " was opened";
    } catch (const qvconnector::Error& error) {
        EXPECT_EQ(error.operation(), "looking up the host name");
        EXPECT_EQ(error.instrument(), "Ethernet instrument " + name);
        EXPECT_EQ(error.kind(), "address");
        const std::string unknown = "no IPv4 address is known for the host name '" + name + "'";
        const std::string failed = "the host name '" + name + "' could not be looked up: ";
        EXPECT_TRUE(error.reason() == unknown || error.reason().rfind(failed, 0) == 0)
            << error.reason();
    }
}

TEST(CppHostNames, NumericFormsAreNoHostNames) {
    for (const char* text : {"127.1", "0x7f.0.0.1", "0x7f", "1.2.3.4"}) {
        EXPECT_FALSE(qvconnector::detail::isHostName(text)) << text;
    }
    for (const char* text : {"lab-7", "lab-7.example.org.", "a"}) {
        EXPECT_TRUE(qvconnector::detail::isHostName(text)) << text;
    }
    for (const char* text : {"-lab", "lab_7", "a..b", ""}) {
        EXPECT_FALSE(qvconnector::detail::isHostName(text)) << text;
    }
}

}  // namespace
