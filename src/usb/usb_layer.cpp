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
        // The pipes are opened by position; of the path only its length counts, since a path
        // longer than the lookup's buffer is not used.
        std::uint32_t pathLength = 0;
        if (findDevicePath(interfaces, deviceInstance, matchPattern, nullptr, &pathLength) ==
                LookupResult::Ok &&
            pathLength < kDevicePathCapacity) {
            failure.refusal = platform::UsbInterfaceSet::Refusal::None;
            reads_.clear();
            writeHandle.reset(interfaces.openPipe(deviceInstance, writePipeSuffix,
                                                  platform::PipeAccess::Write, nullptr, &failure));
            // The read pipe would only be refused for the same reason.
            if (writeHandle.valid()) {
                readHandle.reset(interfaces.openPipe(
                    deviceInstance, readPipeSuffix, platform::PipeAccess::Read, &reads_, &failure));
            }
        }
    }
    bool refused = false;
    if (bothPipesOpen() && !pollingServed()) {
        refused = true;
        failure.refusal = platform::UsbInterfaceSet::Refusal::Failed;
        writeHandle.close();
        readHandle.close();
    }
    // An earlier instance or process may have left the instrument owing any number of answers.
    if (bothPipesOpen()) {
        dropAll_ = false;
        doubtful_ = false;
        dropEverythingUntil(platform::monotonicMillis() + lateWindowMs());
    }
    if (trace::on()) traceOpen(failure);
    if (!bothPipesOpen() && !refused) {
        usbcause::openFailed(deviceType_, deviceInstance, matchPattern != nullptr, failure);
    }
    return bothPipesOpen();
}

bool USBLayer::pollingServed() {
    const int in = platform::pollIntervalMs(readPipe());
    const int out = platform::pollIntervalMs(writePipe());
    if (in > platform::kLongestPollMs || out > platform::kLongestPollMs) {
        usbcause::pollingTooSlow(deviceType_, deviceInstance, in > out ? in : out);
        return false;
    }
    pollMs_ = in > 0 ? in : 0;
    return true;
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
        const usbcause::TransferWords words = usbcause::transferFailed(cause);
        if (trace::on()) {
            trace::Line(traceInstance_, "usb-transfer")
                .text("dir", words.direction)
                .text("result", words.result);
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

void USBLayer::endWindow() {
    // Nothing came for the reply owed: it may come yet, later than its window. (A window of
    // dropping everything, after an open or a full queue, owes nothing of this instance's.)
    if (owed_ > 0) doubtful_ = true;
    owed_ = 0;
    dropAll_ = false;
}

void USBLayer::oweReply(std::int64_t sentMs, std::uint32_t bytes) {
    const std::int64_t end = sentMs + lateWindowMs();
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
    lastDropMs_ = platform::monotonicMillis();
    if (dropAll_ || owed_ == 0) return;
    // A part of the answer owed: the rest may follow in a report of its own.
    if (bytes < owedBytes_) {
        owedBytes_ -= bytes;
        return;
    }
    --owed_;
}

bool USBLayer::dropUnasked() {
    const bool wasInStep = inStep();
    const std::int64_t begin = platform::monotonicMillis();
    // Bounded by the window plus one more quiet spell; the clock's millisecond steps get room of
    // their own, so the read-out sees the window's end rather than its own deadline.
    const Deadline deadline(lateWindowMs() + quietMs() + 2);
    std::uint8_t stray[platform::kMaxTransferBytes];
    // A report dropped shortly before, by the call before (one that failed while the device
    // still emptied its queue), counts as one dropped now: the pipe must be quiet first.
    const bool recentDrop = lastDropMs_ + quietMs() > begin;
    std::int64_t lastDropMs = recentDrop ? lastDropMs_ : begin;
    bool drained = false;
    bool readFailed = false;
    TransferResult failed;
    for (;;) {
        const std::int64_t now = platform::monotonicMillis();
        if (!inStep() && now >= windowEndMs_) endWindow();
        // Something came unasked: the device may hold more, handed over one a poll, counted
        // from when the pending reads went back to the controller (as each was taken).
        const bool unasked = droppedNow_ > 0 || recentDrop;
        const bool quiet = inStep() && unasked && now >= lastDropMs + quietMs();
        if (quiet) {
            drained = true;
            break;
        }
        // In step with nothing unasked, what has completed is always looked at, late or not.
        const bool lookOnly = inStep() && !unasked;
        if (deadline.expired() && !lookOnly) break;
        const std::int64_t until = !inStep() ? windowEndMs_ : lastDropMs + quietMs();
        const int waitMs =
            lookOnly
                ? 0
                : static_cast<int>(std::min<std::int64_t>(until - now, deadline.remainingMs()));
        const TransferResult read = overlappedRead(reads_, readPipe(), stray, sizeof stray,
                                                   Deadline(waitMs), traceInstance_);
        // Reports were lost behind a full queue: an answer owed may be among them.
        if (read.overflowed) dropEverythingUntil(begin + lateWindowMs());
        if (read.status == TransferStatus::Ok) {
            dropped(read.transferred);
            lastDropMs = platform::monotonicMillis();
            continue;
        }
        if (read.status != TransferStatus::Timeout) {
            // A read that failed may have carried a report: the device may hold more, so the
            // next call waits for quiet first.
            lastDropMs_ = platform::monotonicMillis();
            readFailed = true;
            failed = read;
            break;
        }
        // In step with nothing unasked: no wait at all.
        if (inStep() && droppedNow_ == 0 && !recentDrop) {
            drained = true;
            break;
        }
    }
    // In step, only a collect that found something is worth a line.
    if (trace::on() && (!wasInStep || droppedNow_ > 0)) {
        trace::Line(traceInstance_, "resync")
            .text("link", "usb")
            .text("how", "drain")
            .text("result", drained ? "ok" : "failed")
            .number("ms", platform::monotonicMillis() - begin)
            .number("dropped", droppedNow_);
    }
    if (readFailed) {
        return fail(failed.status == TransferStatus::Gone ? UsbFailure::ReadOutGone
                                                          : UsbFailure::ReadOutFailed,
                    &failed);
    }
    // Reports kept coming unasked for as long as the read-out may take.
    if (!drained) return fail(UsbFailure::ReadOutFlooded);
    return true;
}

bool USBLayer::writeReport(const UsbReport& report, const Deadline& deadline) {
    // Whatever has been handed over so far came before this write.
    reads_.writeStarting();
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
    if (!dropUnasked()) return false;

    const std::int64_t sent = platform::monotonicMillis();
    const Deadline deadline(kExchangeMs);
    const bool wrote = writeReport(report, deadline);
    // The instrument took the report when the write completed: its late-reply window counts
    // from then (on an interrupt OUT endpoint up to a polling interval after the write began).
    const std::int64_t written = platform::monotonicMillis();
    if (!wrote) {
        // The report, or part of it, may still have reached the instrument and be answered.
        if (bothPipesOpen()) oweReply(written, replySize);
        return false;
    }
    std::uint8_t taken[platform::kMaxTransferBytes];
    TransferResult read;
    for (;;) {
        read = overlappedRead(reads_, readPipe(), taken, sizeof taken, deadline, traceInstance_);
        if (read.overflowed) {
            // Reports were lost behind a full queue: the reply may be among them.
            dropEverythingUntil(platform::monotonicMillis() + lateWindowMs());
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
            oweReply(written, replySize);
            return fail(UsbFailure::ReplyTimedOut);
        case TransferStatus::Gone:
            return fail(UsbFailure::ReplyGone, &read);
        case TransferStatus::Failed:
            lastDropMs_ = platform::monotonicMillis();
            oweReply(written, replySize);
            return fail(UsbFailure::ReplyFailed, &read);
    }
    // From here on the report taken may not have been the answer (a report sent unasked, a late
    // reply), so a failure still owes the answer.
    if (read.transferred > replySize) {
        oweReply(written, replySize);
        return fail(UsbFailure::ReplyTooLong);
    }
    // A second report that had come after the write as well: one of the two is the answer,
    // and replies do not say which. It is taken now, from what has completed already.
    if (read.anotherCompleted) {
        std::uint8_t next[platform::kMaxTransferBytes];
        const TransferResult second =
            overlappedRead(reads_, readPipe(), next, sizeof next, Deadline(0), traceInstance_);
        if (second.status == TransferStatus::Ok) {
            dropped(second.transferred);
            oweReply(written, replySize);
            return fail(UsbFailure::ReplyUnclear);
        }
        closeOnInvalidHandle(second);
    }
    if (doubtful_ && !noSecondReport(written, replySize)) return false;

    std::memcpy(reply, taken, read.transferred);
    // The rest of a reply shorter than asked may follow in a report of its own.
    if (read.transferred < replySize) oweReply(written, replySize - read.transferred);
    if (trace::on()) {
        trace::Line(traceInstance_, "usb-reply")
            .number("ms", platform::monotonicMillis() - sent)
            .hex("hex", reply, read.transferred);
    }
    if (received != nullptr) *received = read.transferred;
    return true;
}

bool USBLayer::noSecondReport(std::int64_t writtenMs, std::uint32_t replySize) {
    // A reply owed from before may have come later than its window, right before this one's
    // answer: on a polled endpoint that answer follows within one poll.
    std::uint8_t next[platform::kMaxTransferBytes];
    const TransferResult second =
        overlappedRead(reads_, readPipe(), next, sizeof next, Deadline(quietMs()), traceInstance_);
    // A device that went away sends nothing more: the reply stands, and the pipes close.
    if ((second.status == TransferStatus::Timeout && !second.overflowed) ||
        second.status == TransferStatus::Gone) {
        closeOnInvalidHandle(second);
        doubtful_ = false;
        return true;
    }
    if (second.status == TransferStatus::Ok) dropped(second.transferred);
    oweReply(writtenMs, replySize);
    return fail(UsbFailure::ReplyUnclear, &second);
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
