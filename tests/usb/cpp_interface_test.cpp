// The C++ interface over USB against emulated instruments: only the register report's own query
// reaches the instrument, and each kind of USB failure throws Error with the reason and kind of
// the library's own `fail` line for the call. One device per process, as every USB test.
#include <gtest/gtest.h>

#include <qvconnector.hpp>

#include "cpp/trace_file.h"
#include "emulated_instrument.h"

namespace {

using qvconnector::Error;
using qvconnector::Instrument;
using qvtest::Bytes;
using qvtest::EmulatedBus;
using qvtest::EmulatedInstrument;
using qvtest::expectReason;

qvtest::InstrumentSetup atPort(std::uint8_t port) {
    qvtest::InstrumentSetup setup;
    setup.ports = {port};
    setup.serial = "SN1-" + std::to_string(port);
    return setup;
}

Bytes leading(const Bytes& report, std::size_t count) {
    return Bytes(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(count));
}

// A report carries the direction and the register's low byte, and no page and no value: the
// query's reply is its 20 bytes, and an access of a value, a register beyond 255 or a page is
// refused before any report.
TEST(UsbCppInterface, OnlyTheReportsOwnQueryReachesTheInstrument) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(atPort(1));
    Instrument usb = Instrument::usb(0, 5);
    Bytes reply(20);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i + 1);
    instrument.scriptReply(reply);
    const auto read = usb.usbQuery(255);
    EXPECT_EQ(Bytes(read.begin(), read.end()), reply);
    instrument.scriptReply(Bytes(20, 0x42));
    const auto written = usb.usbQuery(3, true);
    EXPECT_EQ(Bytes(written.begin(), written.end()), Bytes(20, 0x42));
    const std::vector<Bytes> reports = instrument.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(leading(reports[0], 4), (Bytes{0xFA, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(leading(reports[1], 4), (Bytes{0xFA, 0x01, 0x00, 0x03}));

    struct Refused {
        const char* what;
        std::function<void()> call;
        const char* kind;
    };
    const std::vector<Refused> refused = {
        {"a read of a value", [&] { usb.readRegister(1); }, "unsupported"},
        {"a write of a value", [&] { usb.writeRegister(1, 5); }, "unsupported"},
        {"register 300", [&] { usb.writeRegister(300, 5); }, "unsupported"},
        {"a query of register 256", [&] { usb.usbQuery(256); }, "argument"},
        {"a query of register -1", [&] { usb.usbQuery(-1, true); }, "argument"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        try {
            r.call();
            ADD_FAILURE() << "not refused";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), r.kind);
        }
    }
    EXPECT_EQ(instrument.reports().size(), 2u) << "a refused access sent a report";
}

TEST(UsbCppInterface, AReplyShorterThanTwentyBytesFails) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(atPort(1));
    Instrument usb = Instrument::usb(0, 5);
    instrument.scriptReply({0x34, 0x12, 0x56});
    expectReason([&] { usb.usbQuery(4); }, "accessRegister", "usb");
}

TEST(UsbCppReasons, NotFound) {
    EmulatedBus bus;
    bus.add(atPort(1));
    expectReason([] { Instrument::usb(1, 5); }, "openConnection", "usb",
                 "USB not found (type 5, position 1)");
}

TEST(UsbCppReasons, CompatibleModeHasNoUsbForm) {
    EmulatedBus bus;
    bus.add(atPort(1));
    Instrument usb = Instrument::usb(0, 5);
    expectReason([&] { usb.compatibleIp(); }, "compatibleModeIpReader", "unsupported");
}

TEST(UsbCppReasons, ASilentInstrumentTimesOut) {
    EmulatedBus bus;
    bus.add(atPort(1));
    Instrument usb = Instrument::usb(0, 5);
    expectReason([&] { usb.ip(); }, "ipReader", "timeout", "USB reply timed out");
}

TEST(UsbCppReasons, ATransferError) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(atPort(1));
    Instrument usb = Instrument::usb(0, 5);
    instrument.scriptReply(Bytes(70, 0x42));  // more than a packet: the driver's overflow
    testing::internal::CaptureStdout();
    expectReason([&] { usb.ip(); }, "ipReader", "usb");
    testing::internal::GetCapturedStdout();
}

TEST(UsbCppReasons, Removal) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(atPort(1));
    Instrument usb = Instrument::usb(0, 5);
    instrument.unplug();
    testing::internal::CaptureStdout();
    expectReason([&] { usb.ip(); }, "ipReader", "usb");
    testing::internal::GetCapturedStdout();
}

// Found by MAC: each listed instrument answers one MAC read, and the one found a second once
// opened for good. The replies are a MAC's six bytes, least significant first.
Bytes macReply(std::uint8_t last) { return {last, 0x00, 0x00, 0x56, 0x51, 0x02}; }

Error byMacError(const std::string& mac) {
    try {
        Instrument::usbByMac(mac);
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    return Error("", "");
}

// The instrument reporting 02:51:56:00:00:0b plugged in second, then first (one bus a process).
TEST(UsbCppByMac, FoundAtTheSecondPort) {
    EmulatedBus bus;
    EmulatedInstrument& first = bus.add(atPort(1));
    EmulatedInstrument& second = bus.add(atPort(2));
    first.scriptReply(macReply(0x0a));
    for (int read = 0; read < 3; ++read) second.scriptReply(macReply(0x0b));
    Instrument usb = Instrument::usbByMac("02:51:56:00:00:0B");
    EXPECT_EQ(qvconnector::macText(usb.mac()), "02:51:56:00:00:0b");
    EXPECT_EQ(first.reports().size(), 1u);
    EXPECT_EQ(second.reports().size(), 3u);
}

TEST(UsbCppByMac, FoundAtTheFirstPort) {
    EmulatedBus bus;
    EmulatedInstrument& first = bus.add(atPort(1));
    EmulatedInstrument& second = bus.add(atPort(2));
    first.scriptReply(macReply(0x0b));
    first.scriptReply(macReply(0x0b));
    second.scriptReply(macReply(0x0a));
    Instrument::usbByMac("02:51:56:00:00:0b");
    EXPECT_EQ(first.reports().size(), 2u);
    EXPECT_EQ(second.reports().size(), 1u);
}

TEST(UsbCppByMac, AMacThatNoneReports) {
    EmulatedBus bus;
    bus.add(atPort(1)).scriptReply(macReply(0x0a));
    bus.add(atPort(2));  // silent: its MAC is not read
    const Error error = byMacError("02:51:56:00:00:0c");
    EXPECT_EQ(error.kind(), "usb");
    EXPECT_EQ(error.reason(),
              "no USB instrument reports MAC 02:51:56:00:00:0c (usb:0 02:51:56:00:00:0a, usb:1 "
              "not read (USB reply timed out))");
    EXPECT_EQ(error.instrument(), "usb:mac=02:51:56:00:00:0c");
}

TEST(UsbCppByMac, AMacThatTwoReport) {
    EmulatedBus bus;
    bus.add(atPort(1)).scriptReply(macReply(0x0a));
    bus.add(atPort(2)).scriptReply(macReply(0x0a));
    const Error error = byMacError("02:51:56:00:00:0a");
    EXPECT_EQ(error.kind(), "usb");
    EXPECT_EQ(error.reason(),
              "2 USB instruments report MAC 02:51:56:00:00:0a (usb:0, usb:1): name one by its "
              "position");
}

// Once opened for good the instrument must report the MAC again; another one fails the open.
TEST(UsbCppByMac, TheMacIsReadAgainOnceOpened) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(atPort(1));
    instrument.scriptReply(macReply(0x0a));
    instrument.scriptReply(macReply(0x0b));
    const Error error = byMacError("02:51:56:00:00:0a");
    EXPECT_EQ(error.operation(), "opening the connection");
    EXPECT_EQ(error.kind(), "usb");
    EXPECT_EQ(error.reason(),
              "the instrument at usb:0 now reports MAC 02:51:56:00:00:0b (instruments were "
              "plugged in or out since it was found)");
    EXPECT_EQ(instrument.reports().size(), 2u);
    EXPECT_EQ(instrument.claims(), 2);
    EXPECT_EQ(instrument.releases(), 2) << "the instrument was left open";
}

TEST(UsbCppByMac, TextThatIsNoMacSendsNothing) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(atPort(1));
    for (const char* text : {"", "02:51:56:00:00", "02-51-56-00-00-01", "2:51:56:00:00:01",
                             "02:51:56:00:00:0g", "02:51:56:00:00:01 "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(byMacError(text).kind(), "argument");
    }
    EXPECT_EQ(instrument.reports().size(), 0u);
}

}  // namespace
