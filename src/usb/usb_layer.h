// The USB transport of an instance: the instrument's write and read pipes and the command
// reports carried over them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/deadline.h"
#include "usb/device_match_table.h"
#include "usb/qvusbbase.h"
#include "usb/report_queue.h"
#include "usb/usb_causes.h"
#include "usb/usb_report.h"

namespace qv {

// How long an exchange's write and the wait for its reply together may take.
constexpr int kExchangeMs = 100;

// How late a reply may come and still be told from the answer to a later report: counted from
// the completed write of a failed exchange's report, and from an open (an earlier instance or
// process may still be owed an answer). Instruments answer in a few milliseconds; one that
// answers later than this cannot be told apart from one answering the next report. The window
// the transport waits out is longer by the read endpoint's polling interval and kPollMarginMs:
// an answer sent just before 400 ms reaches the host at the controller's next poll.
constexpr int kLateReplyWindowMs = 400;

// Room beyond a polling interval for a report the controller fetched at a poll to be seen by
// the host (the controller's completion, the system's hand-over to the process, a busy host's
// scheduling): on the emulated bus with two dozen test programs at once, 4 ms let a stray
// through now and then, 10 ms none.
constexpr int kPollMarginMs = 10;

class USBLayer : public QV::QVUSBBASE {
  public:
    // `deviceType` indexes the match table; a type outside 0 to 27 gives an instance whose open
    // always fails. Nothing is looked up or opened here.
    USBLayer(std::int32_t deviceType, std::uint16_t deviceInstance);
    ~USBLayer() override = default;

    // Lists the driver's interfaces once, looks the instrument up at its position and opens the
    // write pipe, then the read pipe (whose reads are pending from then on). Pipes still open
    // from before are closed first. True when both opened; a false result can leave the write
    // pipe open until closePipes. An open takes no history on trust: every report that arrives
    // within kLateReplyWindowMs of it is dropped, whatever it is.
    bool openPipes();

    // Closes both pipes, ending the pending reads within platform::kCancelCollectMs. True when
    // each was either not open or closed successfully.
    bool closePipes();

    // After a failed transfer: when the pipe was gone (the handle is invalid, or the device was
    // removed), closes both pipes so later operations fail at once.
    void closeOnInvalidHandle(const platform::TransferResult& failed);

    // Each exchange writes one report and takes the next report the instrument sends after it as
    // its reply (see qvconnector.h, "Keeping step (USB)", for the bounds and what can still be
    // mistaken), of at most the given size, into `reply`; `received` gets the number of reply
    // bytes that arrived. Bytes that did not arrive keep their values. They fail at once, without
    // a transfer, unless both pipes are open.
    //
    // In step, an exchange first takes, without waiting, every report that has arrived unasked,
    // then writes and takes its reply within kExchangeMs: one write and one read, no cancel.
    // When that read-out dropped anything, the write waits first until the read pipe has been
    // quiet for one polling interval plus kPollMarginMs (the device hands over at most one
    // report a poll, so one still queued in it would have come by then). After a failed exchange
    // (its reply may still come), after a reply shorter than asked (the rest may follow) and
    // after an open, it is out of step: it first waits for the reply still owed and drops it
    // (all of it, when it comes in reports shorter than the reply), going on when it has come and
    // the pipe is quiet, and at most until the late-reply window after the failed exchange's
    // report (or the open; every report until then after an open, or after so many that the
    // queue had to drop some). A window that ended without the reply owed makes the next
    // exchange that gets a reply wait one polling interval plus margin more for a second report,
    // which fails it. A read-out that cannot drain the pipe within the window plus one more
    // interval fails the call (unasked reports still arriving). A report that completed before the
    // write did is never the reply; two that completed after it make the exchange fail, since which
    // one answers cannot be told.
    bool readNetworkSetting(NetworkSelector selector, std::uint8_t* reply, std::uint32_t* received);
    bool query(std::uint8_t first, std::uint8_t second, std::uint8_t* reply,
               std::uint32_t* received);
    bool enterBootLoader(std::uint8_t* reply);

    // Sends the new value within kExchangeMs; no reply is read, nothing is dropped first.
    bool writeNetworkSetting(NetworkSelector selector, std::uint32_t value);

    void setTraceInstance(int instance) { traceInstance_ = instance; }

  private:
    bool bothPipesOpen() const { return writeHandle.valid() && readHandle.valid(); }
    // The `usb-open` line of an open that ended with `failure` (nothing, when it opened).
    void traceOpen(const platform::UsbInterfaceSet::OpenFailure& failure) const;
    bool inStep() const { return owed_ == 0 && !dropAll_; }
    // How long the read pipe must stay quiet before nothing more is queued in the device.
    int quietMs() const { return pollMs_ + kPollMarginMs; }
    // The late-reply window as waited out on this read endpoint.
    int lateWindowMs() const { return kLateReplyWindowMs + quietMs(); }
    // The window ended by time, not by the reply owed: note when that reply may come yet.
    void endWindow();
    // Until `windowEndMs`, drop every report that arrives, not just the one owed.
    void dropEverythingUntil(std::int64_t windowEndMs);
    // One reply of `bytes` bytes may still come for a report that went out at `sentMs`.
    void oweReply(std::int64_t sentMs, std::uint32_t bytes);
    // Drops what arrived unasked and, out of step, waits for the reply owed; false when a read
    // failed meanwhile.
    bool dropUnasked();
    // After a window that ended by time: whether a second report comes within quietMs of the
    // reply; false (and the exchange fails) when one does.
    bool noSecondReport(std::int64_t writtenMs, std::uint32_t replySize);
    // One unasked or owed report of `bytes` bytes taken: counted against what is owed. A report
    // shorter than the answer owed leaves the rest owed, as an answer may come in pieces.
    void dropped(std::uint32_t bytes);
    bool writeReport(const UsbReport& report, const Deadline& deadline);
    // Both endpoints' polling within what the bounds serve; notes why not when they are not.
    bool pollingServed();
    bool exchange(const UsbReport& report, std::uint8_t* reply, std::uint32_t replySize,
                  std::uint32_t* received);
    // Records why the exchange failed, closes the pipes when the device is gone, and gives false.
    bool fail(UsbFailure cause, const platform::TransferResult* result = nullptr);

    // The instance's own copy of the match table, as the design gives every USB instance one.
    const char* deviceMatchTable[kDeviceTypeCount];
    std::int32_t deviceType_;
    int traceInstance_ = 0;
    // The pipes were closed because the device went away: later calls say so until an open.
    bool deviceGone_ = false;
    int owed_ = 0;                  // replies still owed by the instrument (one at most)
    std::uint32_t owedBytes_ = 0;   // the bytes of it not yet dropped
    bool dropAll_ = false;          // every report is dropped until windowEndMs_
    std::int64_t windowEndMs_ = 0;  // when what is owed is no longer waited for
    int droppedNow_ = 0;            // reports dropped by the current exchange
    // A late-reply window ended without the reply owed: it may still arrive.
    bool doubtful_ = false;
    int pollMs_ = 0;  // the read endpoint's polling interval (0: bulk)
    // When a report was last dropped, by this exchange or an earlier one.
    std::int64_t lastDropMs_ = -1000000;
    ReportQueue reads_;  // the read pipe's completions, handed over by the platform
};

}  // namespace qv
