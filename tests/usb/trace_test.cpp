// The wire trace of a USB instance, turned on through QVCONNECTOR_TRACE before the first
// instance of this program: the open, each report and each reply.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "emulated_instrument.h"
#include "qvconnector.h"
#include "stdout_pipe.h"
#include "support/owned_instance.h"
#include "support/trace_file.h"

namespace {

using qvtest::EmulatedBus;
using qvtest::InstrumentSetup;

const bool kOwnTrace = (qvtest::useOwnTraceFile(), true);

using qvtest::Instance;

std::string traceText() {
    std::string text;
    for (const std::string& line : qvtest::allTraceLines()) text += line + "\n";
    return text;
}

bool hasLine(const std::string& text, const std::string& event) {
    return std::regex_search(
        text, std::regex("(^|\n)qvconnector [0-9]+\\.[0-9]{6} #[0-9]+ " + event + "(\n|$)"));
}

TEST(UsbTrace, OpenReportsAndRepliesIncludingAnEmptyOne) {
    EmulatedBus bus;
    InstrumentSetup setup;
    setup.bus = 1;
    setup.ports = {1};
    setup.productId = 0x0A05;
    setup.serial = "SN1-1";
    qvtest::EmulatedInstrument& instrument = bus.add(setup);

    const ConnectorConfig config{QVCONNECTOR_USB, 5, 0};
    Instance usb(qvconnector_createInstance(&config));
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    instrument.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    uint32_t ip = 0;
    ASSERT_TRUE(qvconnector_ipReader(usb.get(), &ip));
    instrument.scriptReply({});
    uint16_t id = 0;
    EXPECT_FALSE(qvconnector_boardIdReader(usb.get(), &id));

    const std::string text = traceText();
    EXPECT_TRUE(hasLine(text, "usb-open type=5 position=0 result=opened")) << text;
    EXPECT_TRUE(hasLine(text, "usb-request hex=f9010000(00){60}")) << text;
    EXPECT_TRUE(hasLine(text, "usb-reply ms=[0-9]+ hex=0201a8c00000")) << text;
    EXPECT_TRUE(hasLine(text, "usb-reply ms=[0-9]+ hex=")) << text;
}

// The one printed message has its trace line, and an unasked report that was read out before a
// report went out is named with the read-out.
TEST(UsbTrace, PrintedErrorAndReadOutReportsAreLogged) {
    EmulatedBus bus;
    InstrumentSetup setup;
    qvtest::EmulatedInstrument& instrument = bus.add(setup);
    const ConnectorConfig config{QVCONNECTOR_USB, 5, 0};
    Instance usb(qvconnector_createInstance(&config));
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    instrument.sendUnasked({0x09, 0x09});
    instrument.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    uint32_t ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(usb.get(), &ip));
    instrument.scriptReply(qvtest::Bytes(70, 0x42));  // larger than a packet
    testing::internal::CaptureStdout();
    EXPECT_FALSE(qvconnector_ipReader(usb.get(), &ip));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: -8");

    const std::string text = traceText();
    EXPECT_TRUE(hasLine(text, "resync link=usb how=drain result=ok ms=[0-9]+ dropped=1")) << text;
    EXPECT_TRUE(hasLine(text, "usb-error dir=in code=-8 printed=stdout")) << text;
}

// A print that standard output cannot take at once (a full pipe) is dropped, and the trace says
// so and counts it.
TEST(UsbTrace, ADroppedPrintIsCounted) {
    EmulatedBus bus;
    qvtest::EmulatedInstrument& instrument = bus.add(InstrumentSetup{});
    const ConnectorConfig config{QVCONNECTOR_USB, 5, 0};
    Instance usb(qvconnector_createInstance(&config));
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        instrument.scriptReply(qvtest::Bytes(70, 0x42));  // larger than a packet
        qvtest::StdoutPipe output;
        output.fill();
        uint32_t ip = 0;
        ok = qvconnector_ipReader(usb.get(), &ip) && ok;
    }
    EXPECT_FALSE(ok);
    const std::string text = traceText();
    EXPECT_TRUE(hasLine(text, "usb-error dir=in code=-8 printed=dropped dropped=1")) << text;
    EXPECT_TRUE(hasLine(text, "usb-error dir=in code=-8 printed=dropped dropped=2")) << text;
}

// An open refused its claim says so, with libusb's code and the node another program holds.
TEST(UsbTrace, InstrumentAnotherOpenHoldsIsNamed) {
    EmulatedBus bus;
    qvtest::InstrumentSetup setup;
    setup.ports = {1};
    setup.productId = 0x0A05;
    qvtest::EmulatedInstrument& instrument = bus.add(setup);
    const ConnectorConfig config{QVCONNECTOR_USB, 5, 0};
    Instance holder(qvconnector_createInstance(&config));
    ASSERT_TRUE(qvconnector_openConnection(holder.get(), nullptr));
    Instance second(qvconnector_createInstance(&config));
    EXPECT_FALSE(qvconnector_openConnection(second.get(), nullptr));
    const std::string text = traceText();
    EXPECT_TRUE(
        hasLine(text, "usb-open type=5 position=0 result=failed cause=in-use code=-6 node=" +
                          instrument.deviceNode()))
        << text;
}

TEST(UsbTrace, InstrumentThatIsNotThereIsNamed) {
    EmulatedBus bus;
    const ConnectorConfig config{QVCONNECTOR_USB, 5, 3};
    Instance usb(qvconnector_createInstance(&config));
    EXPECT_FALSE(qvconnector_openConnection(usb.get(), nullptr));
    const std::string text = traceText();
    EXPECT_TRUE(hasLine(text, "usb-open type=5 position=3 result=not-found")) << text;
}

}  // namespace
