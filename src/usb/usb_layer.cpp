#include "usb/usb_layer.h"

#include <cstring>

#include "usb/device_discovery.h"
#include "usb/pipe_io.h"

namespace qv {

USBLayer::USBLayer(std::int32_t deviceType, std::uint16_t deviceInstance)
    : QVUSBBASE(deviceInstance, matchPatternOf(deviceType)) {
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
    closePipes();
    writeHandle.reset(openPipe(writePipeSuffix, platform::PipeAccess::Write));
    readHandle.reset(openPipe(readPipeSuffix, platform::PipeAccess::Read));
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

bool USBLayer::writeReport(const UsbReport& report) {
    std::uint32_t written = 0;
    if (!overlappedWrite(writeHandle.get(), report.bytes, report.length, &written)) {
        closeOnInvalidHandle();
        return false;
    }
    // A report that did not go out whole is not one the instrument can act on. The write
    // itself succeeded, so there is no error to judge the handles by.
    return written == report.length;
}

bool USBLayer::exchange(const UsbReport& report, std::uint8_t* reply, std::uint32_t replySize,
                        std::uint32_t* received) {
    if (received != nullptr) *received = 0;
    if (!bothPipesOpen()) return false;
    if (!writeReport(report)) return false;
    std::uint32_t got = 0;
    if (!overlappedRead(readHandle.get(), reply, replySize, &got) || got > replySize) {
        closeOnInvalidHandle();
        return false;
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
    if (!bothPipesOpen()) return false;
    return writeReport(networkWriteReport(selector, value));
}

}  // namespace qv
