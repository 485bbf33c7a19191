// An interface's two pipes on a stand-in instrument under Wine, opened as the interface set
// opens them: the write pipe, then the read pipe, tied by one link; the read pipe's completions
// go to the report queue. For the tests of the transport's pipes and the queue's cases.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pipe_instrument.h"
#include "platform/usb_driver.h"
#include "platform/usb_windows_pipe.h"
#include "shared/usb_queue_pipes.h"
#include "usb/pipe_io.h"
#include "usb/report_queue.h"

namespace wintest {

// How long a take or a write waits: an exchange's time.
constexpr int kWaitMs = 100;

class InstrumentPipes : public qvtest::AttachedUsbPipes {
  public:
    InstrumentPipes();
    ~InstrumentPipes() override { close(); }
    InstrumentPipes(const InstrumentPipes&) = delete;
    InstrumentPipes& operator=(const InstrumentPipes&) = delete;

    // Opens both pipes (again, after close).
    void open();
    bool close();

    bool ready() const {
        return write_ != qv::platform::kInvalidPipe && read_ != qv::platform::kInvalidPipe;
    }
    std::string failure() const { return instrument_->failure(); }
    PipeInstrument& instrument() override { return *instrument_; }
    qv::platform::PipeHandle writePipe() const override { return write_; }
    qv::platform::PipeHandle readPipe() const override { return read_; }
    qv::ReportQueue& queue() override { return queue_; }
    void forgetReadPipe() { read_ = qv::platform::kInvalidPipe; }
    // The instrument itself goes away (its pipe closes), as a device that is unplugged.
    void unplug() { instrument_.reset(); }

    // The transport's own read, within waitMs.
    qv::platform::TransferResult take(std::uint8_t* buffer, std::uint32_t length,
                                      int waitMs = kWaitMs);
    // As the transport writes: whatever the queue holds came before the write.
    qv::platform::TransferResult write(const Bytes& report);

  private:
    std::string path_;
    qv::ReportQueue queue_;
    std::unique_ptr<PipeInstrument> instrument_;
    qv::platform::PipeHandle write_ = qv::platform::kInvalidPipe;
    qv::platform::PipeHandle read_ = qv::platform::kInvalidPipe;
};

}  // namespace wintest
