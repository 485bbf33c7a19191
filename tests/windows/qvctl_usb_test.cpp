// qvctl.exe with USB instruments under Wine: usb list over the registered devices, and a
// usb:N address served by the stand-in instrument.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_usb_devices.h"
#include "pipe_instrument.h"
#include "qvctl_runner.h"

namespace {

using qvctltest::runQvctl;
using qvctltest::RunResult;
using wintest::Bytes;
using wintest::deviceId;
using wintest::FakeUsbDevices;

// With nothing registered the command still succeeds and prints a plain message instead of an
// empty table.
TEST(QvctlUsb, ListShowsThePositionsOfKnownProducts) {
    FakeUsbDevices devices;
    RunResult run = runQvctl({"usb", "list"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "no USB instruments found\n");

    // The low byte of the product id, read as hex, is the type listed: 0A05 gives 5 and 0A0C gives
    // 12. BEEF is registered too but must get no row.
    for (const char* product : {"0A05", "0A0C", "BEEF"}) {
        ASSERT_FALSE(devices.add(deviceId(product)).empty()) << devices.error();
    }
    run = runQvctl({"usb", "list"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              "POSITION   TYPE\n"
              "0          5\n"
              "1          12\n");
}

TEST(QvctlUsb, ShowOnAUsbAddress) {
    FakeUsbDevices devices;
    const std::string path = devices.add(deviceId("0A05"));
    ASSERT_FALSE(path.empty()) << devices.error();
    // The first two bytes combine in decimal, not as a 16-bit word: 39 * 100 + 17 = 3917.
    Bytes boardId(20, 0);
    boardId[0] = 39;
    boardId[1] = 17;
    Bytes firmware(20, 0);
    firmware[1] = 5;
    wintest::PipeInstrument instrument(path);
    ASSERT_TRUE(instrument.ready()) << instrument.failure();
    // Answers are queued before the program starts, in the order it asks: address, netmask,
    // gateway, MAC, board id, firmware. Addresses and the MAC come lowest byte first, so 02 01 A8
    // C0 reads as 192.168.1.2.
    for (const Bytes& answer :
         {Bytes{0x02, 0x01, 0xA8, 0xC0, 0, 0}, Bytes{0x00, 0xF0, 0xFF, 0xFF, 0, 0},
          Bytes{0xFE, 0x01, 0xA8, 0xC0, 0, 0}, Bytes{0xCD, 0xAB, 0x34, 0x12, 0xFF, 0xFF}, boardId,
          firmware}) {
        instrument.scriptReply(answer);
    }

    const RunResult run = runQvctl({"show", "usb:0", "--json"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json expected = {{"address", "192.168.1.2"},
                                     {"netmask", "255.255.240.0"},
                                     {"gateway", "192.168.1.254"},
                                     {"mac", "ff:ff:12:34:ab:cd"},
                                     {"boardId", 3917},
                                     {"firmwareRevision", 5},
                                     {"errors", nlohmann::json::array()}};
    // With exceptions off, malformed output parses to a discarded value, which equals nothing, so
    // the check fails and shows the raw text.
    EXPECT_EQ(nlohmann::json::parse(run.out, nullptr, false), expected) << run.out;
    // One report per scripted answer; a repeated query would raise the count.
    EXPECT_EQ(instrument.reports(6).size(), 6u);
}

}  // namespace
