// qvctl against USB instruments on the emulated bus. qvctl runs as a child process; it inherits
// the preloaded umockdev library and the testbed's environment, so it sees the same bus.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "emulated_instrument.h"

namespace {

using qvtest::Bytes;
using qvtest::EmulatedBus;
using qvtest::EmulatedInstrument;
using qvtest::InstrumentSetup;

struct QvctlRun {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// Every qvctl command over USB is bounded (100 ms per transfer), so waiting for it is too.
QvctlRun qvctl(const std::string& arguments) {
    QvctlRun run;
    const std::string command = std::string(QVCTL_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) run.output += chunk.data();
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

InstrumentSetup at(std::uint8_t port, std::uint16_t productId) {
    InstrumentSetup setup;
    setup.ports = {port};
    setup.productId = productId;
    setup.serial = "SN" + std::to_string(port);
    return setup;
}

TEST(QvctlUsb, ListShowsTheTypeAtEachPosition) {
    EmulatedBus bus;
    bus.add(at(1, 0x0A05));
    bus.add(at(2, 0x0A0C));
    const QvctlRun run = qvctl("usb list");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("0          5\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1          12\n"), std::string::npos) << run.output;
}

TEST(QvctlUsb, ListAsJson) {
    EmulatedBus bus;
    bus.add(at(1, 0x0A05));
    bus.add(at(2, 0x0A0C));
    const QvctlRun run = qvctl("usb list --json");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(nlohmann::json::parse(run.output, nullptr, false),
              nlohmann::json::parse(R"([{"position": 0, "type": 5}, {"position": 1, "type": 12}])"))
        << run.output;
}

TEST(QvctlUsb, EmptyBusSaysSo) {
    EmulatedBus bus;
    const QvctlRun run = qvctl("usb list");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "no USB instruments found\n");
}

TEST(QvctlUsb, ShowReadsEverySettingOverUsb) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    instrument.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});        // address
    instrument.scriptReply({0x00, 0xFF, 0xFF, 0xFF, 0, 0});        // netmask
    instrument.scriptReply({0x01, 0x01, 0xA8, 0xC0, 0, 0});        // gateway
    instrument.scriptReply({0x66, 0x55, 0x44, 0x33, 0x22, 0x11});  // MAC
    instrument.scriptReply({39, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    instrument.scriptReply({0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

    const QvctlRun run = qvctl("show usb:0 --json");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(nlohmann::json::parse(run.output, nullptr, false),
              nlohmann::json::parse(R"({"address": "192.168.1.2", "netmask": "255.255.255.0",
                  "gateway": "192.168.1.1", "mac": "11:22:33:44:55:66", "boardId": 3917,
                  "firmwareRevision": 7, "errors": []})"))
        << run.output;
}

TEST(QvctlUsb, SetSendsTheWholeValueInOneReport) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    const QvctlRun run = qvctl("set usb:0:5 --ip 192.168.1.20");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(instrument.reports().size(), 1u);
    EXPECT_EQ(instrument.reports()[0], (Bytes{0xF9, 0x00, 0x00, 0x00, 0x14, 0x01, 0xA8, 0xC0}));
}

TEST(QvctlUsb, RegisterReadPrintsTheWholeReply) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    Bytes reply(20);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(0xA0 + i);
    instrument.scriptReply(reply);

    const QvctlRun run = qvctl("reg read usb:0 0x134");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af b0 b1 b2 b3\n");
    ASSERT_EQ(instrument.reports().size(), 1u);
    EXPECT_EQ(instrument.reports()[0][3], 0x34);  // only the low address byte travels
}

// A process whose exchange failed leaves the instrument owing its answer; the next process,
// opened before that answer comes, drops it and prints its own register, not the earlier one.
TEST(QvctlUsb, ANewProcessDropsTheAnswerOwedToAnEarlierOne) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    instrument.scriptReply(Bytes(20, 0x55), 250);  // register 5's answer, after qvctl gave up
    const QvctlRun first = qvctl("reg read usb:0:5 5");
    EXPECT_EQ(first.exitCode, 1) << first.output;
    instrument.scriptReply(Bytes(20, 0x66));
    const QvctlRun second = qvctl("reg read usb:0:5 6");
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(second.output, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 66\n");
    ASSERT_EQ(instrument.reports().size(), 2u);
    EXPECT_EQ(instrument.reports()[1][3], 6);
}

TEST(QvctlUsb, FailuresExitWithOne) {
    EmulatedBus bus;
    bus.add(at(1, 0x0A05));
    // Nothing at position 3; another product at position 0; no compatible mode over USB.
    for (const char* arguments :
         {"show usb:3:5", "show usb:0:6", "set usb:0 --compat-ip 192.168.1.20"}) {
        const QvctlRun run = qvctl(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments << ": " << run.output;
        EXPECT_NE(run.output.find("qvctl: "), std::string::npos) << run.output;
    }
}

// A usb:mac= target: the MAC of every listed position is read, and the one found is read again
// once opened; a different answer then fails the open, and nothing more is asked of it.
TEST(QvctlUsb, AMacTargetMustReportItsMacAgainOnceOpened) {
    EmulatedBus bus;
    EmulatedInstrument& first = bus.add(at(1, 0x0A05));
    EmulatedInstrument& second = bus.add(at(2, 0x0A05));
    first.scriptReply({0x01, 0x00, 0x00, 0x56, 0x51, 0x02});   // 02:51:56:00:00:01
    second.scriptReply({0x0A, 0x00, 0x00, 0x56, 0x51, 0x02});  // 02:51:56:00:00:0a, found
    second.scriptReply({0x0B, 0x00, 0x00, 0x56, 0x51, 0x02});  // then another MAC
    const QvctlRun run = qvctl("show usb:mac=02:51:56:00:00:0a --json");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::string reason =
        "the instrument at usb:1 now reports MAC 02:51:56:00:00:0b (instruments were plugged in "
        "or out since it was found)";
    EXPECT_NE(run.output.find("qvctl: opening usb:mac=02:51:56:00:00:0a (usb:1) failed: " +
                              reason + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\"kind\":\"usb\""), std::string::npos) << run.output;
    EXPECT_EQ(first.reports().size(), 1u);
    EXPECT_EQ(second.reports().size(), 2u);
}

// scan without a range lists the USB instruments with their identity.
TEST(QvctlUsb, ScanListsEachInstrumentWithItsIdentity) {
    EmulatedBus bus;
    for (std::uint8_t port : {1, 2}) {
        EmulatedInstrument& instrument = bus.add(at(port, port == 1 ? 0x0A05 : 0x0A0C));
        instrument.scriptReply({0x66, 0x55, 0x44, 0x33, 0x22, port});  // MAC
        instrument.scriptReply({39, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        instrument.scriptReply({0, port, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    const QvctlRun run = qvctl("scan --json");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(nlohmann::json::parse(run.output, nullptr, false), nlohmann::json::parse(R"([
                {"address": "usb:0", "protocol": "usb", "type": 5, "mac": "01:22:33:44:55:66",
                 "boardId": 3917, "firmwareRevision": 1, "errors": []},
                {"address": "usb:1", "protocol": "usb", "type": 12, "mac": "02:22:33:44:55:66",
                 "boardId": 3917, "firmwareRevision": 2, "errors": []}])"))
        << run.output;
}

// doctor on a USB position: found, opened, every value read, the reports all answered; and
// an empty position says where to look.
TEST(QvctlUsb, DoctorChecksTheDevice) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    // Four network settings, the board id and the firmware revision, then ten timed reads,
    // each answered with the reply size its report asks for.
    for (int i = 0; i < 4; ++i) instrument.scriptReply(Bytes(6, 0x01));
    for (int i = 0; i < 12; ++i) instrument.scriptReply(Bytes(20, 0x01));
    const QvctlRun run = qvctl("doctor usb:0 --json");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const auto report = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.output;
    EXPECT_EQ(report["ok"], true) << run.output;
    std::vector<std::string> names;
    for (const auto& check : report["checks"]) names.push_back(check["check"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{"USB devices listed", "device found", "open",
                                        "identity and settings", "register reads", "reports"}))
        << run.output;

    const QvctlRun empty = qvctl("doctor usb:4");
    EXPECT_EQ(empty.exitCode, 1) << empty.output;
    EXPECT_NE(empty.output.find("verdict: no USB instrument at position 4"), std::string::npos)
        << empty.output;
}

// The library prints "Error: N" on the process's standard output when a pending transfer ends
// in an error; qvctl's own standard output, its JSON, stays clean of it.
TEST(QvctlUsb, LibraryErrorTextStaysOffStandardOutput) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    const std::string command = std::string(QVCTL_PATH) + " reg read usb:0 20 --json 2>&1 >" +
                                ::testing::TempDir() + "qvctl-usb-stdout.json";
    std::thread unplug([&] {
        if (instrument.waitForPendingRead(5000)) instrument.unplug();
    });
    const int status = std::system(command.c_str());
    unplug.join();
    std::ifstream file(::testing::TempDir() + "qvctl-usb-stdout.json");
    const std::string out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const auto failure = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(failure.is_object()) << out;
    EXPECT_EQ(failure["kind"], "usb") << out;
}

}  // namespace
