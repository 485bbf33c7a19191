#include "usb/pipe_io.h"

#include <cstdio>

namespace qv {
namespace {

using platform::PipeError;
using platform::PipeTransfer;

// What follows the start of a transfer that did not complete at once.
bool settle(PipeTransfer& transfer, std::uint32_t* transferred) {
    std::uint32_t moved = 0;
    switch (platform::lastPipeError().kind) {
        case PipeError::Kind::EndOfFile:
            return false;
        case PipeError::Kind::Pending:
            if (transfer.waitCompleted(kTransferTimeoutMs)) {
                if (transfer.finish(&moved, false)) {
                    if (transferred != nullptr) *transferred = moved;
                    return true;
                }
                // The caller judges the failure by the last error, which printing may replace.
                const PipeError error = platform::lastPipeError();
                std::printf("Error: %d", static_cast<int>(error.code));
                std::fflush(stdout);
                platform::restoreLastPipeError(error);
                return false;
            }
            // Nothing within the limit: cancel, and wait until the driver lets go of the buffer.
            transfer.cancel();
            transfer.finish(&moved, true);
            return false;
        case PipeError::Kind::InvalidHandle:
        case PipeError::Kind::Other:
            break;
    }
    transfer.cancel();
    return false;
}

}  // namespace

bool overlappedWrite(platform::PipeHandle pipe, const std::uint8_t* data, std::uint32_t length,
                     std::uint32_t* transferred) {
    PipeTransfer transfer(pipe);
    if (transferred != nullptr) *transferred = 0;
    std::uint32_t moved = 0;
    if (transfer.startWrite(data, length, &moved)) {
        if (transferred != nullptr) *transferred = moved;
        return true;
    }
    return settle(transfer, transferred);
}

bool overlappedRead(platform::PipeHandle pipe, std::uint8_t* buffer, std::uint32_t length,
                    std::uint32_t* transferred) {
    PipeTransfer transfer(pipe);
    if (transferred != nullptr) *transferred = 0;
    std::uint32_t moved = 0;
    if (transfer.startRead(buffer, length, &moved)) {
        if (transferred != nullptr) *transferred = moved;
        return true;
    }
    return settle(transfer, transferred);
}

}  // namespace qv
