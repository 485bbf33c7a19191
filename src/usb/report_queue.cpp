/*
 * Keeps completed reads in a fixed ring until the transport takes them, oldest first.
 * readCompleted fills the slot count_ places past head_, and take frees the slot at head_.
 * writeStarting marks what still waits as older than the coming write. A full ring drops the
 * newcomer and leaves a flag, which the next take or takeOverflow hands over and clears.
 */
#include "usb/report_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv {

using platform::TransferResult;
using platform::TransferStatus;

void ReportQueue::readCompleted(const platform::CompletedRead& read) {
    if (count_ == ring_.size()) {
        overflowed_ = true;
        return;
    }
    // With head_ 14 and count_ 3 in the ring of 16, the new entry goes to slot 17 % 16 = 1.
    Entry& entry = ring_[(head_ + count_) % ring_.size()];
    ++count_;
    entry.status = read.status;
    entry.code = read.status == TransferStatus::Ok ? 0 : read.code;
    entry.length = read.status == TransferStatus::Ok ? read.length : 0;
    entry.beforeWrite = !read.afterWrite;
    const std::uint32_t kept = std::min(entry.length, platform::kMaxTransferBytes);
    if (kept > 0 && read.bytes != nullptr) std::memcpy(entry.bytes.data(), read.bytes, kept);
}

void ReportQueue::writeStarting() {
    for (std::size_t i = 0; i < count_; ++i) ring_[(head_ + i) % ring_.size()].beforeWrite = true;
}

TransferResult ReportQueue::take(std::uint8_t* buffer, std::uint32_t length) {
    const Entry& entry = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    TransferResult result;
    result.status = entry.status;
    result.overflowed = takeOverflow();
    if (entry.status != TransferStatus::Ok) {
        result.code = entry.code;
        result.failedAfterStart = true;
        return result;
    }
    result.transferred = entry.length;
    const std::uint32_t copied = std::min({length, entry.length, platform::kMaxTransferBytes});
    if (copied > 0) std::memcpy(buffer, entry.bytes.data(), copied);
    result.completedBeforeWrite = entry.beforeWrite;
    // Read after --count_, so the entry being taken does not count as another.
    result.anotherCompleted = count_ > 0;
    return result;
}

bool ReportQueue::takeOverflow() { return std::exchange(overflowed_, false); }

void ReportQueue::clear() {
    head_ = 0;
    count_ = 0;
    overflowed_ = false;
}

}  // namespace qv
