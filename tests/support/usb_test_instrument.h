// The instrument under test of a USB scenario, as the scenario scripts it, whichever carrier
// takes its transfers: the umockdev bus on Linux (tests/usb/emulated_instrument.h), the driver's
// named pipe under Wine (tests/windows/pipe_instrument.h). Both drive qvsim's USB instrument
// model through a ReplyScript, so a scenario reads and behaves the same on either OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvtest {

class UsbTestInstrument {
  public:
    using Bytes = std::vector<std::uint8_t>;

    virtual ~UsbTestInstrument() = default;

    // See ReplyScript: answers to the next requests, in order; reports sent unasked.
    virtual void scriptReply(const Bytes& reply, int delayMs = 0) = 0;
    virtual void scriptSplitReply(const Bytes& first, const Bytes& second, int gapMs) = 0;
    // Sent now; the host's reads kept pending have it (as far as they go) when this returns.
    virtual void sendUnasked(const Bytes& reply) = 0;

    // Every report taken so far, in order, once at least `count` were (or after a bounded wait:
    // a carrier may take a report a moment after the host's write completed).
    virtual std::vector<Bytes> reports(std::size_t count = 0) const = 0;
};

}  // namespace qvtest
