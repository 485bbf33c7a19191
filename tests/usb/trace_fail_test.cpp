// The library's own fail line for each way a USB call fails, on the real libusb path against
// an instrument on the emulated bus: not found, an unknown type, a silent instrument, a
// transfer the driver fails, a report that does not go out whole, replies too short for their
// value, and the instrument pulled out between and during exchanges.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulated_instrument.h"
#include "qvconnector.h"
#include "support/trace_file.h"
#include "usb_instance.h"

namespace {

using qvtest::Bytes;
using qvtest::EmulatedBus;
using qvtest::EmulatedInstrument;
using qvtest::FailLine;
using qvtest::InstrumentSetup;
using qvtest::TraceMark;

// Initialising this constant makes the call before main runs, and so before any test opens an
// instance. The comma expression gives the constant a value whatever the call returns.
const bool kOwnTrace = (qvtest::useOwnTraceFile(), true);

using qvtest::Instance;
using qvtest::makeUsb;

InstrumentSetup instrumentAtPortOne() {
    InstrumentSetup setup;
    setup.ports = {1};
    setup.productId = 0x0A05;  // type 5
    return setup;
}

// Checks the fail line written since the mark against the instance's number, the call, the kind
// and the reason. The mark has to be taken just before the call under test, or lines of earlier
// calls would count too.
void expectFail(const TraceMark& mark, const ConnectorInstance* instance, const std::string& call,
                const std::string& kind, const std::string& reason) {
    qvtest::expectOneFail(mark, qvtest::instanceNumberOf(instance), call, kind, reason);
}

// The address travels lowest byte first, so 02 01 A8 C0 reads as 0xC0A80102, which is 192.168.1.2.
// The last two bytes are not part of the value.
const Bytes kIpReply{0x02, 0x01, 0xA8, 0xC0, 0, 0};

TEST(UsbFailLines, NotFoundAndUnknownType) {
    EmulatedBus bus;
    bus.add(instrumentAtPortOne());
    // The bus holds one instrument of type 5 at position 0. The first row misses it by position
    // and the second by type, while the third is turned down for its type number and so has the
    // kind argument instead of usb.
    const struct {
        int32_t type;
        int32_t position;
        const char* kind;
        const char* reason;
    } cases[] = {
        {5, 1, "usb", "USB not found (type 5, position 1)"},
        {6, 0, "usb", "USB not found (type 6, position 0)"},
        {40, 0, "argument", "USB device type 40 unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Instance usb = makeUsb(c.type, c.position);
        const TraceMark mark;
        EXPECT_FALSE(qvconnector_openConnection(usb.get(), nullptr));
        expectFail(mark, usb.get(), "openConnection", c.kind, c.reason);
        // A second mark keeps the open's line out of this check. The failed open leaves the
        // instance closed, so a read reports not-open and does not repeat the reason of the open.
        const TraceMark next;
        uint32_t ip = 0;
        EXPECT_FALSE(qvconnector_ipReader(usb.get(), &ip));
        expectFail(next, usb.get(), "ipReader", "not-open", "USB not open");
    }
}

// An interrupt endpoint polled more slowly than the bounds serve is refused at open, with its
// interval in the reason; the fastest refused one and the slowest served one either side.
TEST(UsbFailLines, AnEndpointPolledTooSlowlyIsRefusedAtOpen) {
    // Both instruments have the same type, so only position tells them apart. The slow one still
    // takes position 0, and the served one is opened at position 1.
    EmulatedBus bus;
    InstrumentSetup slow = instrumentAtPortOne();
    slow.pollIntervalMs = 128;
    bus.add(slow);
    InstrumentSetup served = instrumentAtPortOne();
    served.ports = {2};
    served.pollIntervalMs = 64;
    bus.add(served);
    Instance refused = makeUsb(5, 0);
    const TraceMark mark;
    EXPECT_FALSE(qvconnector_openConnection(refused.get(), nullptr));
    expectFail(mark, refused.get(), "openConnection", "usb",
               "USB endpoint polled every 128 ms, slower than the 64 ms served (type 5, "
               "position 0)");
    uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(refused.get(), &ip)) << "nothing left open";
    Instance open = makeUsb(5, 1);
    EXPECT_TRUE(qvconnector_openConnection(open.get(), nullptr));
}

// Starts each test with an open connection to the one instrument. A failed assertion in SetUp
// makes gtest skip the test body, so the tests can rely on the connection.
class UsbFailLinesOpen : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr)); }

    // Members are destroyed in reverse order, so the instance goes before the bus its instrument
    // is on. Keep usb_ last.
    EmulatedBus bus_;
    EmulatedInstrument& instrument_ = bus_.add(instrumentAtPortOne());
    Instance usb_ = makeUsb(5);
};

TEST_F(UsbFailLinesOpen, InUseByAnotherInstanceUntilItCloses) {
    // A second open of the node in the same process is refused its claim, as usbfs refuses it.
    Instance second = makeUsb(5);
    const TraceMark mark;
    EXPECT_FALSE(qvconnector_openConnection(second.get(), nullptr));
    // The reason includes the device node, which is asked of the instrument here because the bus
    // assigns it at run time.
    expectFail(
        mark, second.get(), "openConnection", "in-use",
        "USB in use by another program (type 5, position 0, " + instrument_.deviceNode() + ")");
    const TraceMark next;
    uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(second.get(), &ip));
    expectFail(next, second.get(), "ipReader", "not-open", "USB not open");
    // The holder still has the instrument to itself.
    instrument_.scriptReply(kIpReply);
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);

    // Closing the holder gives up its claim. The instance refused earlier then opens without being
    // made anew, so a refused open does not spoil it.
    ASSERT_TRUE(qvconnector_closeConnection(usb_.get()));
    ASSERT_TRUE(qvconnector_openConnection(second.get(), nullptr));
    instrument_.scriptReply(kIpReply);
    // Reset because the earlier read left the same address here, which would hide a call that
    // succeeds without storing a value.
    ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(second.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);
}

// No reply is scripted for the first read, so it runs into its time limit. The second shows that a
// timeout leaves the connection usable and that a successful call writes no fail line.
TEST_F(UsbFailLinesOpen, SilentInstrumentThenAnAnswer) {
    const TraceMark mark;
    uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    expectFail(mark, usb_.get(), "ipReader", "timeout", "USB reply timed out");
    instrument_.scriptReply(kIpReply);
    const TraceMark next;
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_TRUE(next.failsSince().empty());
}

TEST_F(UsbFailLinesOpen, TransferTheDriverFails) {
    instrument_.scriptReply(Bytes(70, 0x42));  // larger than a packet
    // The library prints the driver's error code on standard output; the capture keeps it out of
    // the test's own output, and its text is dropped. The -8 expected below is libusb's overflow
    // error, for a packet larger than the read had room for.
    testing::internal::CaptureStdout();
    const TraceMark mark;
    uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    testing::internal::GetCapturedStdout();
    expectFail(mark, usb_.get(), "ipReader", "usb", "USB reply failed (error -8)");
}

TEST_F(UsbFailLinesOpen, ReportThatDoesNotGoOutWhole) {
    // Only 4 bytes of a write are accepted, fewer than the report that sets an address has, so the
    // transfer ends without an error but incomplete.
    instrument_.limitWrites(4);
    const TraceMark mark;
    EXPECT_FALSE(qvconnector_ipChanger(usb_.get(), 0xC0A80102));
    expectFail(mark, usb_.get(), "ipChanger", "usb", "USB request short");
}

TEST_F(UsbFailLinesOpen, RepliesTooShortForTheirValue) {
    // Each row pairs a reply with a call that needs more bytes than it holds, such as 3 bytes for
    // a 4-byte address. The lambdas capture nothing, so they convert to plain function pointers
    // and calls with different output types share one table.
    const struct {
        Bytes reply;
        const char* call;
        bool (*run)(ConnectorInstance*);
        const char* reason;
    } cases[] = {
        {{1, 2, 3},
         "ipReader",
         [](ConnectorInstance* i) {
             uint32_t ip = 0;
             return qvconnector_ipReader(i, &ip) != 0;
         },
         "USB reply of 3 bytes, 4 needed"},
        {{1, 2, 3, 4},
         "MACAddrReader",
         [](ConnectorInstance* i) {
             uint64_t mac = 0;
             return qvconnector_MACAddrReader(i, &mac) != 0;
         },
         "USB reply of 4 bytes, 6 needed"},
        {{7},
         "boardIdReader",
         [](ConnectorInstance* i) {
             uint16_t id = 0;
             return qvconnector_boardIdReader(i, &id) != 0;
         },
         "USB reply of 1 byte, 2 needed"},
        {{},
         "boardFwRev",
         [](ConnectorInstance* i) {
             // An empty reply is still a completed transfer, so the reason gives its length of 0
             // bytes and not a timeout.
             uint16_t revision = 0;
             return qvconnector_boardFwRev(i, &revision) != 0;
         },
         "USB reply of 0 bytes, 2 needed"},
        {Bytes(19, 1), "accessRegister",
         [](ConnectorInstance* i) {
             std::uint8_t area[20] = {};
             return qvconnector_accessRegister(i, 0, 0, 4, reinterpret_cast<uint16_t*>(area)) != 0;
         },
         "USB reply of 19 bytes, 20 needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        instrument_.scriptReply(c.reply);
        const TraceMark mark;
        EXPECT_FALSE(c.run(usb_.get()));
        expectFail(mark, usb_.get(), c.call, "usb", c.reason);
    }
    // A whole reply still succeeds.
    instrument_.scriptReply(Bytes(20, 1));
    // One byte more than the last failing row, on the same connection, so the short replies before
    // it left nothing that disturbs a later call.
    std::uint8_t area[20] = {};
    EXPECT_TRUE(qvconnector_accessRegister(usb_.get(), 0, 0, 4, reinterpret_cast<uint16_t*>(area)));
}

TEST_F(UsbFailLinesOpen, UnpluggedBetweenExchanges) {
    instrument_.unplug();
    const TraceMark mark;
    uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    expectFail(mark, usb_.get(), "ipReader", "usb", "USB device gone");
    const TraceMark next;
    // A different call is used here, so the line must name the call that failed now and not the
    // one that first met the loss.
    uint16_t id = 0;
    EXPECT_FALSE(qvconnector_boardIdReader(usb_.get(), &id));
    // The pipes were closed as the device went away, and the next call says why.
    expectFail(next, usb_.get(), "boardIdReader", "usb", "USB device gone");
}

TEST_F(UsbFailLinesOpen, UnpluggedWhileTheReplyIsAwaited) {
    testing::internal::CaptureStdout();
    const TraceMark mark;
    // Starts as true, so only the call's own result can make the check below pass. It is read
    // after the join, when the thread no longer writes it.
    bool ok = true;
    std::thread reader([&] {
        uint32_t ip = 0;
        ok = qvconnector_ipReader(usb_.get(), &ip);
    });
    // The result is kept and asserted only after the join: returning from the test with the thread
    // still joinable would end the whole process.
    const bool pending = instrument_.waitForPendingRead(2000, 1);
    instrument_.unplug();
    reader.join();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(ok);
    // The driver's code is printed; the reason names what happened.
    expectFail(mark, usb_.get(), "ipReader", "usb", "USB device gone");
}

TEST_F(UsbFailLinesOpen, CallWhileAnotherThreadIsInside) {
    // The first call's report is held unwritten until its bound cancels it.
    instrument_.holdWrites(true);
    bool firstOk = true;
    std::thread first([&] {
        uint32_t ip = 0;
        firstOk = qvconnector_ipReader(usb_.get(), &ip);
    });
    // Once the write is pending, the first call is known to be inside the library, so the second
    // is sure to meet it there.
    ASSERT_TRUE(instrument_.waitForPendingWrite(2000));
    const TraceMark mark;
    uint64_t mac = 0;
    EXPECT_FALSE(qvconnector_MACAddrReader(usb_.get(), &mac));
    // Collected before the join, because the first call writes a fail line of its own when it
    // gives up. That line may already be here too, so only the first entry is checked.
    const std::vector<FailLine> busy = mark.failsSince();
    first.join();
    EXPECT_FALSE(firstOk);
    ASSERT_FALSE(busy.empty()) << "the busy call's line is written before it returns";
    EXPECT_EQ(busy[0].call, "MACAddrReader");
    EXPECT_EQ(busy[0].kind, "busy");
    EXPECT_EQ(busy[0].reason, "another call was under way on the instance");
}

}  // namespace
