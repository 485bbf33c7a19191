// USBLayer, an instance's USB transport, on the instrument each OS's suite attaches
// (shared/usb_scenarios.h): what an exchange carries and reports, and the pipes it leaves open.
// Linked statically with the core, on both OSes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/usb_driver.h"
#include "shared/usb_scenarios.h"
#include "usb/usb_layer.h"
#include "usb/usb_report.h"

namespace {

using Bytes = qvtest::UsbTestInstrument::Bytes;
using qv::platform::kInvalidPipe;

// The type-5 instrument at position 0, both pipes open on it.
class UsbLayerScenario : public testing::Test {
  protected:
    void SetUp() override {
        std::string failure;
        attached_ = qvtest::attachUsbInstrument(0, &failure);
        ASSERT_NE(attached_, nullptr) << failure;
        ASSERT_TRUE(layer_.openPipes());
    }
    qvtest::UsbTestInstrument& instrument() { return attached_->instrument(); }

    std::unique_ptr<qvtest::AttachedUsbInstrument> attached_;
    qv::USBLayer layer_{5, 0};  // destroyed first
};

TEST_F(UsbLayerScenario, ExchangeCarriesTheReportAndReportsTheBytesThatArrived) {
    instrument().scriptReply({1, 2, 3});
    std::uint8_t reply[qv::kQueryReplySize] = {};
    std::uint32_t received = 0;
    EXPECT_TRUE(layer_.query(1, 9, reply, &received));
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{1, 2, 3}));
    Bytes sent(64, 0);
    sent[0] = 0xFA;
    sent[1] = 0x01;
    sent[3] = 0x09;
    EXPECT_EQ(instrument().reports(1), std::vector<Bytes>{sent});
    // A reply longer than asked for is not one of the reports the exchange asks for: it fails,
    // and the exchange after it gets its own reply.
    instrument().scriptReply(Bytes(30, 7));
    EXPECT_FALSE(layer_.query(1, 0, reply, &received));
    EXPECT_EQ(received, 0u);
    instrument().scriptReply(Bytes(20, 9));
    EXPECT_TRUE(layer_.query(1, 0, reply, &received));
    EXPECT_EQ(received, qv::kQueryReplySize);
    EXPECT_EQ(reply[19], 9);
}

TEST_F(UsbLayerScenario, TimeOutLeavesThePipesOpenForTheNextExchange) {
    std::uint8_t reply[6] = {};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(layer_.readNetworkSetting(qv::NetworkSelector::Ip, reply, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a time-out is not reported";
    EXPECT_NE(layer_.writePipe(), kInvalidPipe);
    EXPECT_NE(layer_.readPipe(), kInvalidPipe);
    instrument().scriptReply(Bytes(6, 0x07));
    std::uint32_t received = 0;
    EXPECT_TRUE(layer_.readNetworkSetting(qv::NetworkSelector::Mask, reply, &received));
    EXPECT_EQ(received, 6u);
    EXPECT_EQ(instrument().reports(2).size(), 2u);
}

}  // namespace
