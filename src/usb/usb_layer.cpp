#include "usb/usb_layer.h"

#include <algorithm>
#include <cstring>

#include "diagnostics/trace.h"
#include "platform/clock.h"
#include "usb/device_discovery.h"
#include "usb/pipe_io.h"
#include "usb/usb_causes.h"

namespace qv {

using platform::TransferResult;
using platform::TransferStatus;

USBLayer::USBLayer(std::int32_t deviceType, std::uint16_t deviceInstance)
    : QVUSBBASE(deviceInstance, matchPatternOf(deviceType)), deviceType_(deviceType) {
    for (std::size_t i = 0; i < kDeviceTypeCount; ++i) deviceMatchTable[i] = kDeviceMatchTable[i];
}

bool USBLayer::openPipes() {
    // Handles of an earlier open would otherwise leak when replaced.
    closePipes();
    platform::UsbInterfaceSet::OpenFailure failure;
    failure.refusal = platform::UsbInterfaceSet::Refusal::NotFound;
    if (matchPattern != nullptr) {
        // One listing serves the lookup and both pipes.
        platform::UsbInterfaceSet interfaces;
        char path[kDevicePathCapacity];
        if (findDevicePath(interfaces, deviceInstance, matchPattern, path, nullptr) ==
            LookupResult::Ok) {
            failure.refusal = platform::UsbInterfaceSet::Refusal::None;
            writeHandle.reset(interfaces.openPipe(deviceInstance, writePipeSuffix,
                                                  platform::PipeAccess::Write, &failure));
            // The read pipe would only be refused for the same reason.
            if (writeHandle.valid()) {
                readHandle.reset(interfaces.openPipe(deviceInstance, readPipeSuffix,
                                                     platform::PipeAccess::Read, &failure));
            }
        }
    }
    // An earlier instance or process may have left the instrument owing any number of answers.
    if (bothPipesOpen()) {
        dropAll_ = false;
        dropEverythingUntil(platform::monotonicMillis() + kLateReplyWindowMs);
    }
    if (trace::on()) traceOpen(failure);
    if (!bothPipesOpen()) {
        usbcause::openFailed(deviceType_, deviceInstance, matchPattern != nullptr, failure);
    }
    return bothPipesOpen();
}

void USBLayer::traceOpen(const platform::UsbInterfaceSet::OpenFailure& failure) const {
    using Refusal = platform::UsbInterfaceSet::Refusal;
    trace::Line line(traceInstance_, "usb-open");
    line.number("type", deviceType_).number("position", deviceInstance);
    if (bothPipesOpen()) {
        line.text("result", "opened");
        return;
    }
    const bool notFound = failure.refusal == Refusal::NotFound || failure.refusal == Refusal::None;
    line.text("result", notFound ? "not-found" : "failed");
    switch (failure.refusal) {
        case Refusal::Denied:
            line.text("cause", "denied");
            break;
        case Refusal::InUse:
            line.text("cause", "in-use");
            break;
        case Refusal::Gone:
            line.text("cause", "gone");
            break;
        case Refusal::None:
        case Refusal::NotFound:
        case Refusal::Failed:
            break;
    }
    if (failure.code != 0) line.number("code", failure.code);
    // What qvctl doctor looks at: who may open the node, and who holds it.
    if (failure.node[0] != '\0') line.text("node", failure.node);
}

bool USBLayer::closePipes() {
    deviceGone_ = false;
    const bool writeClosed = writeHandle.close();
    const bool readClosed = readHandle.close();
    if (!writeClosed || !readClosed) usbcause::closeFailed();
    return writeClosed && readClosed;
}

void USBLayer::closeOnInvalidHandle(const TransferResult& failed) {
    if (failed.status != TransferStatus::Gone) return;
    deviceGone_ = true;
    writeHandle.close();
    readHandle.close();
}

bool USBLayer::fail(UsbFailure cause, const TransferResult* result) {
    if (cause == UsbFailure::NotOpen) {
        usbcause::notOpen(deviceGone_);
    } else {
        const char* direction = "in";
        const char* what = "error";
        switch (cause) {
            case UsbFailure::NotOpen:
                break;
            case UsbFailure::WriteTimedOut:
                direction = "out";
                what = "timeout";
                break;
            case UsbFailure::WriteFailed:
                direction = "out";
                break;
            case UsbFailure::WriteGone:
                direction = "out";
                what = "no-device";
                break;
            case UsbFailure::WriteShort:
                direction = "out";
                what = "short";
                break;
            case UsbFailure::ReplyTimedOut:
                what = "timeout";
                break;
            case UsbFailure::ReadOutFailed:
            case UsbFailure::ReplyFailed:
                break;
            case UsbFailure::ReadOutGone:
            case UsbFailure::ReplyGone:
                what = "no-device";
                break;
            case UsbFailure::ReplyTooLong:
                what = "long";
                break;
            case UsbFailure::ReplyUnclear:
            case UsbFailure::ReadOutFlooded:
                what = "unclear";
                break;
        }
        if (cause == UsbFailure::ReadOutFlooded) {
            usbcause::unaskedReportsAtDeadline();
        } else {
            usbcause::transferEnded(direction, what);
        }
        if (trace::on()) {
            trace::Line(traceInstance_, "usb-transfer").text("dir", direction).text("result", what);
        }
    }
    if (result != nullptr) closeOnInvalidHandle(*result);
    return false;
}

void USBLayer::dropEverythingUntil(std::int64_t windowEndMs) {
    windowEndMs_ = dropAll_ ? std::max(windowEndMs_, windowEndMs) : windowEndMs;
    dropAll_ = true;
    owed_ = 0;
}

void USBLayer::oweReply(std::int64_t sentMs, std::uint32_t bytes) {
    const std::int64_t end = sentMs + kLateReplyWindowMs;
    if (dropAll_) {
        windowEndMs_ = std::max(windowEndMs_, end);
        return;
    }
    // Each exchange waits out the reply owed before it writes, so one is owed at most.
    owed_ = 1;
    owedBytes_ = bytes;
    windowEndMs_ = end;
}

void USBLayer::dropped(std::uint32_t bytes) {
    ++droppedNow_;
    if (dropAll_ || owed_ == 0) return;
    // A part of the answer owed: the rest may follow in a report of its own.
    if (bytes < owedBytes_) {
        owedBytes_ -= bytes;
        return;
    }
    --owed_;
}

bool USBLayer::dropUnasked(const Deadline& deadline) {
    const bool wasInStep = inStep();
    const std::int64_t begin = platform::monotonicMillis();
    std::uint8_t stray[platform::kMaxTransferBytes];
    bool ok = true;
    TransferResult failed;
    while (!deadline.expired()) {
        const std::int64_t now = platform::monotonicMillis();
        if (!inStep() && now >= windowEndMs_) {
            owed_ = 0;
            dropAll_ = false;
        }
        // In step only what has completed already is taken; out of step the owed reply is
        // waited for until the window ends.
        const int waitMs = inStep() ? 0
                                    : static_cast<int>(std::min<std::int64_t>(
                                          windowEndMs_ - now, deadline.remainingMs()));
        const TransferResult read =
            overlappedRead(readPipe(), stray, sizeof stray, Deadline(waitMs), traceInstance_);
        // Counted from the read-out's start, so the window ends within the read-out's bound.
        if (read.overflowed) dropEverythingUntil(begin + kLateReplyWindowMs);
        if (read.status == TransferStatus::Ok) {
            dropped(read.transferred);
            // As many reports as there are reads pending: every read may have been full at some
            // point, and the instrument may hold more that no read has fetched yet.
            if (wasInStep && inStep() && droppedNow_ >= platform::kPendingReads) {
                dropEverythingUntil(begin + kLateReplyWindowMs);
            }
            continue;
        }
        if (read.status != TransferStatus::Timeout) {
            ok = false;
            failed = read;
            break;
        }
        if (inStep()) break;
    }
    if (ok && !inStep() && platform::monotonicMillis() >= windowEndMs_) {
        owed_ = 0;
        dropAll_ = false;
    }
    // In step, only a collect that found something is worth a line.
    if (trace::on() && (!wasInStep || droppedNow_ > 0)) {
        trace::Line(traceInstance_, "resync")
            .text("link", "usb")
            .text("how", "drain")
            .text("result", ok && inStep() ? "ok" : "failed")
            .number("ms", platform::monotonicMillis() - begin)
            .number("dropped", droppedNow_);
    }
    if (!ok) {
        return fail(failed.status == TransferStatus::Gone ? UsbFailure::ReadOutGone
                                                          : UsbFailure::ReadOutFailed,
                    &failed);
    }
    // Only a flood of unasked reports that kept the window open ends here out of step.
    if (!inStep()) return fail(UsbFailure::ReadOutFlooded);
    return true;
}

bool USBLayer::writeReport(const UsbReport& report, const Deadline& deadline) {
    if (trace::on())
        trace::Line(traceInstance_, "usb-request").hex("hex", report.bytes, report.length);
    const TransferResult written =
        overlappedWrite(writePipe(), report.bytes, report.length, deadline, traceInstance_);
    switch (written.status) {
        case TransferStatus::Ok:
            // A report that did not go out whole is not one the instrument can act on. The write
            // itself succeeded, so the pipes stay as they are.
            if (written.transferred != report.length) return fail(UsbFailure::WriteShort);
            return true;
        case TransferStatus::Timeout:
            return fail(UsbFailure::WriteTimedOut, &written);
        case TransferStatus::Gone:
            return fail(UsbFailure::WriteGone, &written);
        case TransferStatus::Failed:
            break;
    }
    return fail(UsbFailure::WriteFailed, &written);
}

bool USBLayer::exchange(const UsbReport& report, std::uint8_t* reply, std::uint32_t replySize,
                        std::uint32_t* received) {
    if (received != nullptr) *received = 0;
    if (!bothPipesOpen()) return fail(UsbFailure::NotOpen);
    droppedNow_ = 0;
    // The window ends at most kLateReplyWindowMs from now; the clock's millisecond steps get
    // room of their own, so the read-out sees the window's end rather than its own deadline.
    if (!dropUnasked(Deadline(kLateReplyWindowMs + 2))) return false;

    const std::int64_t sent = platform::monotonicMillis();
    const Deadline deadline(kExchangeMs);
    if (!writeReport(report, deadline)) {
        // The report, or part of it, may still have reached the instrument and be answered.
        if (bothPipesOpen()) oweReply(sent, replySize);
        return false;
    }
    std::uint8_t taken[platform::kMaxTransferBytes];
    TransferResult read;
    for (;;) {
        read = overlappedRead(readPipe(), taken, sizeof taken, deadline, traceInstance_);
        if (read.overflowed) {
            // Reports were lost behind a full queue: the reply may be among them.
            dropEverythingUntil(platform::monotonicMillis() + kLateReplyWindowMs);
            return fail(UsbFailure::ReplyUnclear);
        }
        // A report that was with the host before the write completed is not its answer.
        if (read.status == TransferStatus::Ok && read.completedBeforeWrite) {
            dropped(read.transferred);
            continue;
        }
        break;
    }
    switch (read.status) {
        case TransferStatus::Ok:
            break;
        case TransferStatus::Timeout:
            oweReply(sent, replySize);
            return fail(UsbFailure::ReplyTimedOut);
        case TransferStatus::Gone:
            return fail(UsbFailure::ReplyGone, &read);
        case TransferStatus::Failed:
            oweReply(sent, replySize);
            return fail(UsbFailure::ReplyFailed, &read);
    }
    // From here on the report taken may not have been the answer (a report sent unasked, a late
    // reply), so a failure still owes the answer.
    if (read.transferred > replySize) {
        oweReply(sent, replySize);
        return fail(UsbFailure::ReplyTooLong);
    }
    // A second report that had come after the write as well: one of the two is the answer,
    // and replies do not say which. It is taken now, from what has completed already.
    if (read.anotherCompleted) {
        std::uint8_t next[platform::kMaxTransferBytes];
        const TransferResult second =
            overlappedRead(readPipe(), next, sizeof next, Deadline(0), traceInstance_);
        if (second.status == TransferStatus::Ok) {
            oweReply(sent, replySize);
            return fail(UsbFailure::ReplyUnclear);
        }
        closeOnInvalidHandle(second);
    }

    std::memcpy(reply, taken, read.transferred);
    // The rest of a reply shorter than asked may follow in a report of its own.
    if (read.transferred < replySize) oweReply(sent, replySize - read.transferred);
    if (trace::on()) {
        trace::Line(traceInstance_, "usb-reply")
            .number("ms", platform::monotonicMillis() - sent)
            .hex("hex", reply, read.transferred);
    }
    if (received != nullptr) *received = read.transferred;
    return true;
}

bool USBLayer::readNetworkSetting(NetworkSelector selector, std::uint8_t* reply,
                                  std::uint32_t* received) {
    return exchange(networkReadReport(selector), reply, kNetworkReplySize, received);
}

bool USBLayer::query(std::uint8_t first, std::uint8_t second, std::uint8_t* reply,
                     std::uint32_t* received) {
    return exchange(queryReport(first, second), reply, kQueryReplySize, received);
}

bool USBLayer::enterBootLoader(std::uint8_t* reply) {
    return exchange(bootLoaderReport(), reply, kBootLoaderReplySize, nullptr);
}

bool USBLayer::writeNetworkSetting(NetworkSelector selector, std::uint32_t value) {
    if (!bothPipesOpen()) return fail(UsbFailure::NotOpen);
    // The instrument does not answer a network write, so a failed one owes nothing.
    return writeReport(networkWriteReport(selector, value), Deadline(kExchangeMs));
}

}  // namespace qv
