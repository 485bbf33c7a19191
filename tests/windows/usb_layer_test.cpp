// USBLayer on Windows handles: the pipes of a registered interface opened through Wine's DOS
// device folder onto the stand-in instrument, and how the pipe states follow transfer failures.
// (What an exchange carries is a scenario both OSes run: tests/shared/usb_layer_scenarios.cpp.)
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "fake_usb_devices.h"
#include "pipe_instrument.h"
#include "platform/usb_windows_pipe.h"
#include "usb/usb_layer.h"

namespace {

using qv::USBLayer;
using qv::platform::kInvalidPipe;
using wintest::deviceId;
using wintest::FakeUsbDevices;
using wintest::PipeInstrument;

// Handle values are multiples of four.
const HANDLE kNeverAHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x7FFFFFF1));

// One registered type-5 instrument at position 0, served by the stand-in.
class UsbLayerOnPipes : public testing::Test {
  protected:
    void start() {
        path_ = devices_.add(deviceId("0A05"));
        ASSERT_FALSE(path_.empty()) << devices_.error();
        instrument_ = std::make_unique<PipeInstrument>(path_);
        ASSERT_TRUE(instrument_->ready()) << instrument_->failure();
    }

    FakeUsbDevices devices_;
    std::string path_;
    std::unique_ptr<PipeInstrument> instrument_;
};

TEST_F(UsbLayerOnPipes, OpensWhereTheTypeMatchesOrIsAny) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        std::int32_t type;
        std::uint16_t position;
        bool opens;
    } cases[] = {{5, 0, true},  {0, 0, true},   {12, 0, false},
                 {5, 1, false}, {28, 0, false}, {-1, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " at " + std::to_string(c.position));
        USBLayer layer(c.type, c.position);
        testing::internal::CaptureStdout();
        EXPECT_EQ(layer.openPipes(), c.opens);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(layer.writePipe() != kInvalidPipe, c.opens);
        EXPECT_EQ(layer.readPipe() != kInvalidPipe, c.opens);
        EXPECT_TRUE(layer.closePipes());
        EXPECT_EQ(layer.writePipe(), kInvalidPipe);
        EXPECT_EQ(layer.readPipe(), kInvalidPipe);
        EXPECT_TRUE(layer.closePipes()) << "closing what is closed succeeds";
    }
}

// A handle that the system no longer knows fails the transfer with ERROR_INVALID_HANDLE; the
// layer then closes both pipes, and later exchanges fail without any transfer. (The read pipe's
// failure shows in the collect before the report goes out.)
TEST_F(UsbLayerOnPipes, InvalidHandleClosesBothPipes) {
    const struct {
        const char* what;
        bool readPipeGone;  // otherwise the write pipe
        std::size_t reportsSeen;
    } cases[] = {{"read pipe closed behind the layer's back", true, 0},
                 {"write pipe closed behind the layer's back", false, 0}};
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = instrument_->reports().size();
        USBLayer layer(5, 0);
        ASSERT_TRUE(layer.openPipes());
        // The handle is closed and its value replaced by one no handle ever has, so that no
        // handle made meanwhile (the stand-in's own) can take the freed value.
        HANDLE& file =
            qv::platform::windowsPipeOf(c.readPipeGone ? layer.readPipe() : layer.writePipe())
                ->file;
        const HANDLE open = file;
        file = kNeverAHandle;
        CloseHandle(open);
        std::uint8_t reply[20] = {};
        // Under Wine the read pipe's pending reads first complete with the pipe's broken-pipe
        // error, one failed exchange each; then a read cannot be started on the handle.
        const int failedCompletions = c.readPipeGone ? qv::platform::kPendingReads : 0;
        testing::internal::CaptureStdout();
        for (int i = 0; i <= failedCompletions && layer.readPipe() != kInvalidPipe; ++i) {
            EXPECT_FALSE(layer.query(1, 0, reply, nullptr));
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(layer.writePipe(), kInvalidPipe);
        EXPECT_EQ(layer.readPipe(), kInvalidPipe);
        EXPECT_FALSE(layer.query(1, 0, reply, nullptr));
        EXPECT_FALSE(layer.writeNetworkSetting(qv::NetworkSelector::Ip, 1));
        EXPECT_EQ(instrument_->reports(before + c.reportsSeen).size(), before + c.reportsSeen)
            << "nothing is sent once the pipes are closed";
    }
}

}  // namespace
