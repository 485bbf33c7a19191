// The USB transport of an instance: the instrument's write and read pipes and the command
// reports carried over them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/deadline.h"
#include "usb/device_match_table.h"
#include "usb/qvusbbase.h"
#include "usb/usb_report.h"

namespace qv {

// How long an exchange's write and the wait for its reply together may take.
constexpr int kExchangeMs = 100;

// How late a reply may come and still be told from the answer to a later report: counted from
// the report of a failed exchange, and from an open (an earlier instance or process may still be
// owed an answer). Instruments answer in a few milliseconds; one that answers later than this
// cannot be told apart from one answering the next report.
constexpr int kLateReplyWindowMs = 400;

// Why an exchange failed, each where it happens.
enum class UsbFailure {
    NotOpen,         // the pipes are not both open
    ReadOutFailed,   // a pending read completed with an error before the report went out
    ReadOutGone,     // ... with the device gone
    ReadOutFlooded,  // reports kept coming unasked past the window: none can be told apart
    WriteTimedOut,   // the report was not taken within the exchange's time
    WriteFailed,     // the write failed
    WriteGone,       // the write found the device gone
    WriteShort,      // the report did not go out whole
    ReplyTimedOut,   // no reply within the exchange's time
    ReplyFailed,     // the reply's read completed with an error
    ReplyGone,       // the reply's read found the device gone
    ReplyTooLong,    // a reply longer than the exchange asks for
    ReplyUnclear,    // two reports came after the write: which one answers it cannot be told
};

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
    // its reply, of at most the given size, into `reply`; `received` gets the number of reply
    // bytes that arrived. Bytes that did not arrive keep their values. They fail at once, without
    // a transfer, unless both pipes are open.
    //
    // In step, an exchange first drops, without waiting, every report that has arrived unasked,
    // then writes and takes its reply within kExchangeMs: one write and one read, no cancel.
    // After a failed exchange (its reply may still come), after a reply shorter than asked (the
    // rest may follow) and after an open, it is out of step: it first waits for the reply still
    // owed and drops it (all of it, when it comes in reports shorter than the reply), going on
    // at once when it has come, and at most until kLateReplyWindowMs
    // after the failed exchange's report (or the open; every report until then after an open,
    // after finding as many unasked reports as there are reads pending, or after so many that the
    // platform had to drop some). A report that completed before the write did is never the
    // reply; two that completed after it make the exchange fail, since which one answers cannot
    // be told.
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
    // Until `windowEndMs`, drop every report that arrives, not just the one owed.
    void dropEverythingUntil(std::int64_t windowEndMs);
    // One reply of `bytes` bytes may still come for a report that went out at `sentMs`.
    void oweReply(std::int64_t sentMs, std::uint32_t bytes);
    // Drops what arrived unasked and, out of step, waits for the reply owed; false when a read
    // failed meanwhile.
    bool dropUnasked(const Deadline& deadline);
    // One unasked or owed report of `bytes` bytes taken: counted against what is owed. A report
    // shorter than the answer owed leaves the rest owed, as an answer may come in pieces.
    void dropped(std::uint32_t bytes);
    bool writeReport(const UsbReport& report, const Deadline& deadline);
    bool exchange(const UsbReport& report, std::uint8_t* reply, std::uint32_t replySize,
                  std::uint32_t* received);
    // Records why the exchange failed, closes the pipes when the device is gone, and gives false.
    bool fail(UsbFailure cause, const platform::TransferResult* result = nullptr);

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
};

}  // namespace qv
