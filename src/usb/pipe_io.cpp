#include "usb/pipe_io.h"

#include <cstdio>

#include "diagnostics/trace.h"
#include "usb/usb_causes.h"

namespace qv {
namespace {

using platform::PipeAccess;
using platform::TransferResult;
using platform::TransferStatus;

TransferResult reported(const TransferResult& result, const char* direction, int traceInstance) {
    if (result.status == TransferStatus::Ok || result.status == TransferStatus::Timeout ||
        !result.failedAfterStart) {
        return result;
    }
    // Callers may rely on this text: it is the library's only output.
    std::printf("Error: %d", static_cast<int>(result.code));
    std::fflush(stdout);
    usbcause::driverError(direction, result.code);
    if (trace::on()) {
        trace::Line(traceInstance, "usb-error")
            .text("dir", direction)
            .number("code", result.code)
            .text("printed", "stdout");
    }
    return result;
}

}  // namespace

TransferResult overlappedWrite(platform::PipeHandle pipe, const std::uint8_t* data,
                               std::uint32_t length, const Deadline& deadline, int traceInstance) {
    // The platform only reads a write's buffer.
    auto* bytes = const_cast<std::uint8_t*>(data);
    return reported(platform::transfer(pipe, PipeAccess::Write, bytes, length, deadline), "out",
                    traceInstance);
}

TransferResult overlappedRead(platform::PipeHandle pipe, std::uint8_t* buffer, std::uint32_t length,
                              const Deadline& deadline, int traceInstance) {
    return reported(platform::transfer(pipe, PipeAccess::Read, buffer, length, deadline), "in",
                    traceInstance);
}

}  // namespace qv
