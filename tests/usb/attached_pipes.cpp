// The queue's cases on Linux: an instrument alone on the emulated bus, its interface's pipes
// opened through the libusb backend.
#include "emulated_instrument.h"
#include "shared/usb_queue_pipes.h"

namespace qvtest {
namespace {

using qv::platform::kInvalidPipe;
using qv::platform::PipeAccess;
using qv::platform::PipeHandle;

class LibusbPipes : public AttachedUsbPipes {
  public:
    LibusbPipes()
        : instrument_(bus_.add(InstrumentSetup{})),
          write_(interfaces_.openPipe(0, "", PipeAccess::Write, nullptr, nullptr)),
          read_(interfaces_.openPipe(0, "", PipeAccess::Read, &queue_, nullptr)) {}
    ~LibusbPipes() override {
        for (PipeHandle pipe : {write_, read_}) {
            if (pipe != kInvalidPipe) qv::platform::closePipe(pipe);
        }
    }
    bool ready() const { return write_ != kInvalidPipe && read_ != kInvalidPipe; }
    UsbTestInstrument& instrument() override { return instrument_; }
    PipeHandle writePipe() const override { return write_; }
    PipeHandle readPipe() const override { return read_; }
    qv::ReportQueue& queue() override { return queue_; }

  private:
    // The bus first: libusb looks for the devices when the interface set makes its context.
    EmulatedBus bus_;
    EmulatedInstrument& instrument_;
    qv::platform::UsbInterfaceSet interfaces_;
    qv::ReportQueue queue_;
    PipeHandle write_;
    PipeHandle read_;
};

}  // namespace

std::unique_ptr<AttachedUsbPipes> attachUsbPipes(std::string* failure) {
    auto pipes = std::make_unique<LibusbPipes>();
    if (!pipes->ready()) {
        *failure = "the emulated instrument's pipes did not open";
        return nullptr;
    }
    return pipes;
}

}  // namespace qvtest
