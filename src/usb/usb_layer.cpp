#include "usb/usb_layer.h"

#include <algorithm>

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
    // The step state stays: a reply still due is kept by the device, not by the pipes.
    closePipes();
    if (matchPattern != nullptr) {
        // One listing serves the lookup and both pipes.
        platform::UsbInterfaceSet interfaces;
        char path[kDevicePathCapacity];
        if (findDevicePath(interfaces, deviceInstance, matchPattern, path, nullptr) ==
            LookupResult::Ok) {
            writeHandle.reset(
                interfaces.openPipe(path, writePipeSuffix, platform::PipeAccess::Write));
            readHandle.reset(interfaces.openPipe(path, readPipeSuffix, platform::PipeAccess::Read));
        }
    }
    if (trace::on()) {
        const char* result = bothPipesOpen()                               ? "opened"
                             : (writeHandle.valid() || readHandle.valid()) ? "failed"
                                                                           : "not-found";
        trace::Line(traceInstance_, "usb-open")
            .number("type", deviceType_)
            .number("position", deviceInstance)
            .text("result", result);
    }
    if (!bothPipesOpen()) {
        usbcause::openFailed(deviceType_, deviceInstance, matchPattern != nullptr,
                             writeHandle.valid() || readHandle.valid());
    }
    return bothPipesOpen();
}

bool USBLayer::closePipes() {
    const bool writeClosed = writeHandle.close();
    const bool readClosed = readHandle.close();
    if (!writeClosed || !readClosed) usbcause::closeFailed();
    return writeClosed && readClosed;
}

void USBLayer::closeOnInvalidHandle(const TransferResult& failed) {
    if (failed.status != TransferStatus::Gone) return;
    writeHandle.close();
    readHandle.close();
}

void USBLayer::traceTransferFailure(const char* direction, const TransferResult& failed) const {
    usbcause::transferFailed(direction, failed);
    if (!trace::on()) return;
    const char* result = "error";
    switch (failed.status) {
        case TransferStatus::Timeout:
            result = "timeout";
            break;
        case TransferStatus::Gone:
            result = "no-device";
            break;
        case TransferStatus::Ok:
        case TransferStatus::EndOfPipe:
        case TransferStatus::Failed:
            break;
    }
    trace::Line(traceInstance_, "usb-transfer").text("dir", direction).text("result", result);
}

bool USBLayer::writeReport(const UsbReport& report, const Deadline& deadline) {
    if (trace::on())
        trace::Line(traceInstance_, "usb-request").hex("hex", report.bytes, report.length);
    const TransferResult written =
        overlappedWrite(writeHandle.get(), report.bytes, report.length, deadline, traceInstance_);
    if (written.status != TransferStatus::Ok) {
        traceTransferFailure("out", written);
        closeOnInvalidHandle(written);
        return false;
    }
    if (written.transferred != report.length) usbcause::requestShort();
    if (written.transferred != report.length && trace::on()) {
        trace::Line(traceInstance_, "usb-transfer").text("dir", "out").text("result", "short");
    }
    // A report that did not go out whole is not one the instrument can act on. The write
    // itself succeeded, so the pipes stay as they are.
    return written.transferred == report.length;
}

void USBLayer::fallOutOfStep(std::int64_t exchangeBeganMs) {
    if (inStep_) outOfStepSinceMs_ = exchangeBeganMs;
    inStep_ = false;
}

bool USBLayer::readOut(std::int64_t windowEndMs, const Deadline& deadline) {
    const bool wasInStep = inStep_;
    const std::int64_t begin = platform::monotonicMillis();
    std::uint8_t stray[kReportSize];
    int dropped = 0;
    bool clean = false;
    while (!deadline.expired()) {
        // Each read waits out what is left of the window, and at least one polling interval.
        const std::int64_t now = platform::monotonicMillis();
        const int wait = std::min<std::int64_t>(
            std::max<std::int64_t>(windowEndMs - now, kReadOutMs), deadline.remainingMs());
        const TransferResult read =
            overlappedRead(readHandle.get(), stray, sizeof stray, Deadline(wait), traceInstance_);
        if (read.status == TransferStatus::Ok) {
            ++dropped;
            continue;
        }
        if (read.status != TransferStatus::Timeout) {
            traceTransferFailure("in", read);
            closeOnInvalidHandle(read);
            break;
        }
        if (platform::monotonicMillis() >= windowEndMs) {
            clean = true;
            break;
        }
    }
    if (clean) inStep_ = true;
    if (!clean && deadline.expired()) usbcause::unaskedReportsAtDeadline();
    // In step, only a read-out that found something is worth a line.
    if (trace::on() && (!wasInStep || dropped > 0)) {
        trace::Line(traceInstance_, "resync")
            .text("link", "usb")
            .text("how", "drain")
            .text("result", clean ? "ok" : "failed")
            .number("ms", platform::monotonicMillis() - begin)
            .number("dropped", dropped);
    }
    return clean;
}

bool USBLayer::exchange(const UsbReport& report, std::uint8_t* reply, std::uint32_t replySize,
                        std::uint32_t* received) {
    if (received != nullptr) *received = 0;
    if (!bothPipesOpen()) {
        usbcause::notOpen();
        return false;
    }
    const std::int64_t begin = platform::monotonicMillis();
    const std::int64_t windowEnd =
        inStep_ ? begin + kReadOutMs
                : std::max(begin + kReadOutMs, outOfStepSinceMs_ + kLateReplyWindowMs);
    const Deadline deadline(static_cast<int>(windowEnd - begin) + kExchangeMs);
    if (!readOut(windowEnd, deadline)) return false;
    const std::int64_t sent = platform::monotonicMillis();
    if (!writeReport(report, deadline)) {
        fallOutOfStep(sent);  // the report may still reach the instrument, and be answered
        return false;
    }
    const TransferResult read =
        overlappedRead(readHandle.get(), reply, replySize, deadline, traceInstance_);
    if (read.status != TransferStatus::Ok) {
        traceTransferFailure("in", read);
        fallOutOfStep(sent);
        closeOnInvalidHandle(read);
        return false;
    }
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
    if (!bothPipesOpen()) {
        usbcause::notOpen();
        return false;
    }
    return writeReport(networkWriteReport(selector, value), Deadline(kExchangeMs));
}

}  // namespace qv
