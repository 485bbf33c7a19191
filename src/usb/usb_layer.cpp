#include "usb/usb_layer.h"

#include <cstring>

#include "diagnostics/trace.h"
#include "platform/clock.h"
#include "usb/device_discovery.h"
#include "usb/pipe_io.h"

namespace qv {
namespace {

// An instrument answers each report once; more stray replies than this mean it is not keeping
// to that, and the exchange fails rather than wait on.
constexpr int kMaxStrayReplies = 4;

// How late, after its report, a reply is still drained before the next exchange. Instruments
// answer in a few milliseconds; one that answers later than this cannot be told apart from one
// answering the next report.
constexpr int kLateReplyWindowMs = 400;

}  // namespace

USBLayer::USBLayer(std::int32_t deviceType, std::uint16_t deviceInstance)
    : QVUSBBASE(deviceInstance, matchPatternOf(deviceType)), deviceType_(deviceType) {
    for (std::size_t i = 0; i < kDeviceTypeCount; ++i) deviceMatchTable[i] = kDeviceMatchTable[i];
}

platform::PipeHandle USBLayer::openPipe(const char* suffix, platform::PipeAccess access) const {
    if (matchPattern == nullptr) return platform::kInvalidPipe;
    // The interface path (at most kDevicePathCapacity - 1 characters) followed by the pipe name.
    char pipePath[kDevicePathCapacity + 16];
    std::uint32_t length = 0;
    if (findDevicePath(deviceInstance, matchPattern, pipePath, &length) != LookupResult::Ok) {
        return platform::kInvalidPipe;
    }
    const std::size_t suffixLength = std::strlen(suffix);
    if (length + suffixLength >= sizeof pipePath) return platform::kInvalidPipe;
    std::memcpy(pipePath + length, suffix, suffixLength + 1);
    return platform::openPipe(pipePath, access);
}

bool USBLayer::openPipes() {
    // Handles of an earlier open would otherwise leak when replaced.
    // The step state stays: a reply still due is kept by the device, not by the pipes.
    closePipes();
    writeHandle.reset(openPipe(writePipeSuffix, platform::PipeAccess::Write));
    readHandle.reset(openPipe(readPipeSuffix, platform::PipeAccess::Read));
    if (trace::on()) {
        const char* result = bothPipesOpen()                               ? "opened"
                             : (writeHandle.valid() || readHandle.valid()) ? "failed"
                                                                           : "not-found";
        trace::Line(traceInstance_, "usb-open")
            .number("type", deviceType_)
            .number("position", deviceInstance)
            .text("result", result);
    }
    return bothPipesOpen();
}

bool USBLayer::closePipes() {
    const bool writeClosed = writeHandle.close();
    const bool readClosed = readHandle.close();
    return writeClosed && readClosed;
}

void USBLayer::closeOnInvalidHandle() {
    if (platform::lastPipeError().kind != platform::PipeError::Kind::InvalidHandle) return;
    writeHandle.close();
    readHandle.close();
}

void USBLayer::traceTransferFailure(const char* direction) const {
    if (!trace::on()) return;
    const char* result = "error";
    switch (platform::lastPipeError().kind) {
        case platform::PipeError::Kind::Pending:
            result = "timeout";
            break;
        case platform::PipeError::Kind::InvalidHandle:
            result = "no-device";
            break;
        case platform::PipeError::Kind::EndOfFile:
        case platform::PipeError::Kind::Other:
            break;
    }
    trace::Line(traceInstance_, "usb-transfer").text("dir", direction).text("result", result);
}

bool USBLayer::writeReport(const UsbReport& report) {
    if (trace::on())
        trace::Line(traceInstance_, "usb-request").hex("hex", report.bytes, report.length);
    std::uint32_t written = 0;
    if (!overlappedWrite(writeHandle.get(), report.bytes, report.length, &written)) {
        traceTransferFailure("out");
        closeOnInvalidHandle();
        return false;
    }
    if (written != report.length && trace::on()) {
        trace::Line(traceInstance_, "usb-transfer").text("dir", "out").text("result", "short");
    }
    // A report that did not go out whole is not one the instrument can act on. The write
    // itself succeeded, so there is no error to judge the handles by.
    return written == report.length;
}

void USBLayer::fallOutOfStep(std::int64_t exchangeBeganMs) {
    if (inStep_) outOfStepSinceMs_ = exchangeBeganMs;
    inStep_ = false;
}

bool USBLayer::bringInStep() {
    if (inStep_) return true;
    const std::int64_t begin = platform::monotonicMillis();
    std::uint8_t stray[kReportSize];
    int dropped = 0;
    while (dropped < kMaxStrayReplies) {
        std::uint32_t got = 0;
        if (overlappedRead(readHandle.get(), stray, sizeof stray, &got)) {
            ++dropped;
            continue;
        }
        // Nothing within the transfer time. A pipe that is gone ends the drain; otherwise a reply
        // may still come until the window has passed.
        closeOnInvalidHandle();
        if (!bothPipesOpen()) break;
        if (platform::monotonicMillis() - outOfStepSinceMs_ >= kLateReplyWindowMs) {
            inStep_ = true;
            break;
        }
    }
    if (trace::on()) {
        trace::Line(traceInstance_, "resync")
            .text("link", "usb")
            .text("how", "drain")
            .text("result", inStep_ ? "ok" : "failed")
            .number("ms", platform::monotonicMillis() - begin)
            .number("dropped", dropped);
    }
    return inStep_;
}

bool USBLayer::exchange(const UsbReport& report, std::uint8_t* reply, std::uint32_t replySize,
                        std::uint32_t* received) {
    if (received != nullptr) *received = 0;
    if (!bothPipesOpen() || !bringInStep()) return false;
    const std::int64_t begin = platform::monotonicMillis();
    if (!writeReport(report)) {
        fallOutOfStep(begin);  // the report may still reach the instrument, and be answered
        return false;
    }
    std::uint32_t got = 0;
    if (!overlappedRead(readHandle.get(), reply, replySize, &got) || got > replySize) {
        traceTransferFailure("in");
        fallOutOfStep(begin);
        closeOnInvalidHandle();
        return false;
    }
    if (trace::on()) {
        trace::Line(traceInstance_, "usb-reply")
            .number("ms", platform::monotonicMillis() - begin)
            .hex("hex", reply, got);
    }
    if (received != nullptr) *received = got;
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
    if (!bothPipesOpen() || !bringInStep()) return false;
    return writeReport(networkWriteReport(selector, value));
}

}  // namespace qv
