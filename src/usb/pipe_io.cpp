#include "usb/pipe_io.h"

#include <atomic>
#include <cstdio>

#include "diagnostics/trace.h"
#include "platform/standard_output.h"
#include "usb/usb_causes.h"

namespace qv {
namespace {

using platform::TransferResult;
using platform::TransferStatus;

// Prints dropped in this process because standard output could not take them at once.
std::atomic<long> droppedPrints{0};

// `request`: the write of a request, else a read.
TransferResult reported(const TransferResult& result, bool request, int traceInstance) {
    if (result.status == TransferStatus::Ok || result.status == TransferStatus::Timeout ||
        !result.failedAfterStart) {
        return result;
    }
    // Callers may rely on this text: it is the library's only output.
    char text[32];
    const int length = std::snprintf(text, sizeof text, "Error: %d", static_cast<int>(result.code));
    const bool printed =
        length > 0 && platform::printWithoutWaiting(text, static_cast<std::size_t>(length));
    const long dropped = printed ? droppedPrints.load() : droppedPrints.fetch_add(1) + 1;
    // A device that went away is the cause the layer names; its error code is only printed.
    if (result.status != platform::TransferStatus::Gone)
        usbcause::driverError(request, result.code);
    if (trace::on()) {
        trace::Line line(traceInstance, "usb-error");
        line.text("dir", request ? "out" : "in").number("code", result.code);
        line.text("printed", printed ? "stdout" : "dropped");
        if (dropped > 0) line.number("dropped", dropped);
    }
    return result;
}

}  // namespace

TransferResult overlappedWrite(platform::PipeHandle pipe, const std::uint8_t* data,
                               std::uint32_t length, const Deadline& deadline, int traceInstance) {
    return reported(platform::writeReport(pipe, data, length, deadline), true, traceInstance);
}

TransferResult overlappedRead(ReportQueue& queue, platform::PipeHandle pipe, std::uint8_t* buffer,
                              std::uint32_t length, const Deadline& deadline, int traceInstance) {
    // What waits in the queue is taken first, so the oldest completion is taken.
    if (queue.empty()) {
        TransferResult waited = platform::awaitReads(pipe, deadline);
        if (waited.status == TransferStatus::Ok && queue.empty())
            waited.status = TransferStatus::Timeout;
        if (waited.status != TransferStatus::Ok) {
            if (waited.status == TransferStatus::Timeout) waited.overflowed = queue.takeOverflow();
            return reported(waited, false, traceInstance);
        }
    }
    return reported(queue.take(buffer, length), false, traceInstance);
}

}  // namespace qv
