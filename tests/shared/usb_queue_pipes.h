// The report queue's table of cases (report_queue_cases.h) written once
// (tests/shared/report_queue_scenarios.cpp) and run through each platform's backend: the two
// pipes of one attached instrument's interface, opened as the transport opens them, the read
// pipe's completions handed to a queue. Linux opens them through libusb on the emulated bus
// (tests/usb/attached_pipes.cpp), Windows on the named-pipe stand-in under Wine
// (tests/windows/instrument_pipes.cpp).
#pragma once

#include <memory>
#include <string>

#include "platform/usb_driver.h"
#include "support/usb_test_instrument.h"
#include "usb/report_queue.h"

namespace qvtest {

class AttachedUsbPipes {
  public:
    virtual ~AttachedUsbPipes() = default;  // closes both pipes
    virtual UsbTestInstrument& instrument() = 0;
    virtual qv::platform::PipeHandle writePipe() const = 0;
    virtual qv::platform::PipeHandle readPipe() const = 0;
    virtual qv::ReportQueue& queue() = 0;
};

// One instrument, the only one attached, and both pipes open on it. Null, with `failure` told,
// when either cannot be had. Each OS's suite defines it.
std::unique_ptr<AttachedUsbPipes> attachUsbPipes(std::string* failure);

}  // namespace qvtest
