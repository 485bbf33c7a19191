// The USB transport of an instance: the instrument's write and read pipes and the command
// reports carried over them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/device_match_table.h"
#include "usb/qvusbbase.h"
#include "usb/usb_report.h"

namespace qv {

class USBLayer : public QV::QVUSBBASE {
  public:
    // `deviceType` indexes the match table; a type outside 0 to 27 gives an instance whose open
    // always fails. Nothing is looked up or opened here.
    USBLayer(std::int32_t deviceType, std::uint16_t deviceInstance);
    ~USBLayer() override = default;

    // Looks the instrument up at its position (twice: once per pipe) and opens the write pipe,
    // then the read pipe. Pipes still open from before are closed first. True when both opened;
    // a false result can leave one of them open until closePipes.
    bool openPipes();

    // Closes both pipes. True when each was either not open or closed successfully.
    bool closePipes();

    // After a failed transfer: when the pipe was reported invalid (the handle is gone, or the
    // device was removed), closes both pipes so later operations fail at once.
    void closeOnInvalidHandle();

    // Each exchange writes one report and reads a reply of at most the given size into `reply`;
    // `received` gets the number of reply bytes that arrived. Bytes that did not arrive keep
    // their values. They fail at once, without a transfer, unless both pipes are open.
    bool readNetworkSetting(NetworkSelector selector, std::uint8_t* reply, std::uint32_t* received);
    bool query(std::uint8_t first, std::uint8_t second, std::uint8_t* reply,
               std::uint32_t* received);
    bool enterBootLoader(std::uint8_t* reply);

    // Sends the new value; no reply is read.
    bool writeNetworkSetting(NetworkSelector selector, std::uint32_t value);

    void setTraceInstance(int instance) { traceInstance_ = instance; }

  private:
    bool bothPipesOpen() const { return writeHandle.valid() && readHandle.valid(); }
    // After an exchange whose reply did not come in time, the instrument may still send it, and
    // the device keeps it until the next read: that read must not be the next exchange's. Reads
    // drain such replies first, until one finds nothing and kLateReplyWindowMs have passed since
    // the failed exchange began.
    bool bringInStep();
    void fallOutOfStep(std::int64_t exchangeBeganMs);
    bool writeReport(const UsbReport& report);
    bool exchange(const UsbReport& report, std::uint8_t* reply, std::uint32_t replySize,
                  std::uint32_t* received);
    platform::PipeHandle openPipe(const char* suffix, platform::PipeAccess access) const;

    void traceTransferFailure(const char* direction) const;

    const char* deviceMatchTable[kDeviceTypeCount];
    std::int32_t deviceType_;
    int traceInstance_ = 0;
    bool inStep_ = true;                 // no reply can still be on its way from the instrument
    std::int64_t outOfStepSinceMs_ = 0;  // when the exchange that left it out of step began
};

}  // namespace qv
