// An instrument on USB for the Windows tests under Wine: the carrier of its reports, served by
// a thread of the test process, to and from qvsim's USB instrument model, which the test scripts
// through the same operations as the Linux tests' emulated instrument (UsbTestInstrument).
//
// The driver pipe of an interface path ("\\?\NAME\MCHP_EP1") is made a message-mode named pipe:
// an object directory \??\NAME holds a symbolic link MCHP_EP1 to the pipe, which Wine resolves
// when no DOS device NAME exists on the disk side. Each report either side writes is one
// message and each read takes at most one, so report boundaries are kept, as on USB. What the
// library writes goes to the model; what the model's IN endpoint hands out (answers, delayed or
// not, unasked reports, on a polled endpoint one a polling tick) goes out on the read pipe, one
// report a read, only when the library has a read for it (the pipe holds nothing of its own).
//
// The library opens its write pipe and its read pipe, each a client of its own pipe instance.
// Which client is which is told by their traffic: the write pipe writes, and only the read pipe
// takes a report offered to it.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/reply_script.h"
#include "support/usb_test_instrument.h"
#include "usb_instrument.h"

namespace wintest {

// How long a test waits for the instrument to see the library's pipe files opened or closed:
// ample for Wine's server on a loaded machine. The wait ends as soon as the count is reached.
constexpr int kHandleWaitMs = 5000;

using Bytes = std::vector<std::uint8_t>;

class PipeInstrument : public qvtest::UsbTestInstrument {
  public:
    // Serves the driver pipe of `interfacePath` ("\\?\usb#...", as the platform lists it), its
    // IN endpoint bulk unless told otherwise.
    explicit PipeInstrument(const std::string& interfacePath,
                            qvsim::usb::EndpointSetup endpoint = {});
    ~PipeInstrument() override;  // removes the pipe and its names again
    PipeInstrument(const PipeInstrument&) = delete;
    PipeInstrument& operator=(const PipeInstrument&) = delete;

    bool ready() const { return ready_; }
    // Why it is not ready, or what went wrong while serving ("" when nothing did).
    std::string failure() const;

    // UsbTestInstrument. A report sent unasked is handed to the library's pending reads before
    // sendUnasked returns, unless no read takes it for a while (none is pending). (No report can
    // be sent to cross one of the library's: the pipe takes the library's report only as its
    // write completes.)
    void scriptReply(const Bytes& reply, int delayMs = 0) override;
    void scriptSplitReply(const Bytes& first, const Bytes& second, int gapMs) override;
    void sendUnasked(const Bytes& reply) override;
    // Waits up to 2 s for `count` reports.
    std::vector<Bytes> reports(std::size_t count = 0) const override;

    // Waits up to timeoutMs until the library has read every report due so far.
    bool waitDelivered(int timeoutMs);

    // How many of the library's pipe handles are open on the instrument, after waiting up to
    // timeoutMs for that number to become `count`.
    int openHandles(int count, int timeoutMs) const;

  private:
    struct End;
    using Millis = qvsim::usb::Millis;

    void serve();
    bool createNames(const std::string& interfacePath);
    bool addListeningEnd();
    void onConnected(End& end);
    void onReceived(End& end, DWORD size);
    void onClosed(End& end);
    void startNextWrite();
    void onWritten(End& end);
    bool cancelWrite(End& end);  // true when the write was read all the same
    int waitTimeoutMs();
    Millis nowMs() const;  // on the model's clock
    // With the lock held: no report due is left to hand out.
    bool deliveredLocked(Millis now);
    // Waits up to timeoutMs, with the lock held, until `done` holds.
    template <typename Done>
    bool waitLocked(std::unique_lock<std::mutex>& lock, int timeoutMs, Done done) const;
    void fail(const std::string& why);

    std::wstring pipeName_;
    std::vector<HANDLE> names_;  // the object directories and the link, removed with them
    std::vector<End*> ends_;     // in the order they were made
    int endsMade_ = 0;
    End* reader_ = nullptr;  // the connected end the library reads from, once known

    HANDLE stop_ = nullptr;
    HANDLE wake_ = nullptr;
    std::thread thread_;
    bool ready_ = false;
    bool listening_ = false;  // the first instances wait for the library's opens

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    qvtest::SilentFirmware firmware_;
    qvsim::usb::UsbInstrument model_;
    qvtest::ReplyScript script_;
    // The packet the model handed out, offered to the library until its read takes it.
    std::optional<Bytes> offered_;
    Millis offeredAt_ = 0;
    int openHandles_ = 0;
    std::string failure_;
};

// A 64-byte report with the given first bytes, zero after them.
Bytes report(std::initializer_list<std::uint8_t> head);

}  // namespace wintest
