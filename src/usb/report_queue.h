// The completed reads of one instrument's read pipe, in the order the platform observed them,
// until the transport takes them: one set of completion rules for every platform. Each backend
// only keeps reads pending and hands each completion here (platform::ReadCompletionSink) with
// whether it observed it after the interface's last write completed; what came before a write,
// whether another completion waits behind the one taken, and what a full queue lost are decided
// here alone.
//
// "Before the write" means handed over before the platform observed the write's completion: on
// Linux, earlier in libusb's one order of both endpoints' completions; on Windows, found
// completed when the write's completion was collected. The earlier moment, the write's start,
// would keep a report that arrives while the write is with the driver (a stray the instrument
// sent before it took the report) as the answer; the later one may instead drop a true answer
// that completes in the instant between the write's completion and its collection (Windows
// only), and the exchange then fails rather than succeeding with a stray.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/usb_driver.h"

namespace qv {

// At most this many completions wait to be taken. The instrument sends one reply a report and
// rarely anything unasked, so a full queue means reports arrived that no exchange is counting:
// the transport then falls out of step.
constexpr int kCompletionQueueDepth = 16;

class ReportQueue final : public platform::ReadCompletionSink {
  public:
    // A completion beyond kCompletionQueueDepth is dropped; the next take says so.
    void readCompleted(const platform::CompletedRead& read) override;

    // The transport is about to write: everything handed over so far came before that write.
    void writeStarting();

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    // Takes the oldest completion: a report (Ok, `transferred` its full length, at most
    // `length` bytes copied into `buffer`) or the failure it completed with (`failedAfterStart`
    // set), with completedBeforeWrite, anotherCompleted and overflowed as TransferResult has
    // them. Only when not empty.
    platform::TransferResult take(std::uint8_t* buffer, std::uint32_t length);

    // Whether completions were dropped since the last take, which this take of the flag clears:
    // for a wait that found nothing to take.
    bool takeOverflow();

    // Forgets everything: for a pipe opened anew.
    void clear();

  private:
    struct Entry {
        platform::TransferStatus status = platform::TransferStatus::Ok;
        long code = 0;
        std::uint32_t length = 0;
        bool beforeWrite = false;
        std::array<std::uint8_t, platform::kMaxTransferBytes> bytes{};
    };
    std::array<Entry, kCompletionQueueDepth> ring_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool overflowed_ = false;
};

}  // namespace qv
