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

// How long an exchange's write and read together may take: its report is written and its
// reply read within this time once the read-out before it is over.
constexpr int kExchangeMs = 100;

// The read-out before an exchange in step: one polling interval of the instrument's IN endpoint
// (1 ms at full speed) with room for the host's scheduling. A report the instrument sent
// earlier is already with the host by then and is read out; what is not there within it, the
// instrument has not sent.
constexpr int kReadOutMs = 2;

// How late, after its report, a reply is still read out before the next exchange. Instruments
// answer in a few milliseconds; one that answers later than this cannot be told apart from one
// answering the next report.
constexpr int kLateReplyWindowMs = 400;

class USBLayer : public QV::QVUSBBASE {
  public:
    // `deviceType` indexes the match table; a type outside 0 to 27 gives an instance whose open
    // always fails. Nothing is looked up or opened here.
    USBLayer(std::int32_t deviceType, std::uint16_t deviceInstance);
    ~USBLayer() override = default;

    // Lists the driver's interfaces once, looks the instrument up at its position and opens the
    // write pipe, then the read pipe. Pipes still open from before are closed first. True when
    // both opened; a false result can leave the write pipe open until closePipes.
    bool openPipes();

    // Closes both pipes. True when each was either not open or closed successfully.
    bool closePipes();

    // After a failed transfer: when the pipe was gone (the handle is invalid, or the device was
    // removed), closes both pipes so later operations fail at once.
    void closeOnInvalidHandle(const platform::TransferResult& failed);

    // Each exchange writes one report and reads a reply of at most the given size into `reply`;
    // `received` gets the number of reply bytes that arrived. Bytes that did not arrive keep
    // their values. They fail at once, without a transfer, unless both pipes are open.
    //
    // Before the report goes out, the read pipe is read out: whatever the instrument sent that
    // no exchange has taken (a late reply, a report it sent unasked) is dropped, until a read
    // finds nothing for kReadOutMs, or, after a failed exchange, until kLateReplyWindowMs have
    // passed since that exchange began. Then the write and the read share kExchangeMs. One
    // deadline covers all of it.
    bool readNetworkSetting(NetworkSelector selector, std::uint8_t* reply, std::uint32_t* received);
    bool query(std::uint8_t first, std::uint8_t second, std::uint8_t* reply,
               std::uint32_t* received);
    bool enterBootLoader(std::uint8_t* reply);

    // Sends the new value within kExchangeMs; no reply is read, nothing is read out.
    bool writeNetworkSetting(NetworkSelector selector, std::uint32_t value);

    void setTraceInstance(int instance) { traceInstance_ = instance; }

  private:
    bool bothPipesOpen() const { return writeHandle.valid() && readHandle.valid(); }
    // Reads out the read pipe until a read finds nothing after `windowEndMs`; false when the
    // pipe failed or `deadline` passed first. Leaves the layer in step on success.
    bool readOut(std::int64_t windowEndMs, const Deadline& deadline);
    void fallOutOfStep(std::int64_t exchangeBeganMs);
    bool writeReport(const UsbReport& report, const Deadline& deadline);
    bool exchange(const UsbReport& report, std::uint8_t* reply, std::uint32_t replySize,
                  std::uint32_t* received);

    void traceTransferFailure(const char* direction, const platform::TransferResult& failed) const;

    const char* deviceMatchTable[kDeviceTypeCount];
    std::int32_t deviceType_;
    int traceInstance_ = 0;
    bool inStep_ = true;                 // no reply can still be on its way from the instrument
    std::int64_t outOfStepSinceMs_ = 0;  // when the exchange that left it out of step began
};

}  // namespace qv
