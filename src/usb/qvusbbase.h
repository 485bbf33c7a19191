// The pipe pair of one USB instrument: which instrument it is for and the two pipe handles.
#pragma once

#include <cstdint>

#include "usb/unique_pipe.h"

// The namespace `QV` and the name QVUSBBASE are kept as the interface's design names them.
namespace QV {

class QVUSBBASE {
  public:
    // Both pipes of the driver carry the same name below the interface path; the access they
    // are opened with tells them apart.
    static constexpr const char* kPipeName = "\\MCHP_EP1";

    // `matchPattern` is the instrument type's entry of the match table, or null for a type
    // outside it (such an instance never opens).
    QVUSBBASE(std::uint16_t deviceInstance, const char* matchPattern)
        : deviceInstance(deviceInstance), matchPattern(matchPattern) {}

    // Closes whatever pipe is still open. Virtual: the one virtual operation the design gives
    // the class.
    virtual ~QVUSBBASE() = default;

    QVUSBBASE(const QVUSBBASE&) = delete;
    QVUSBBASE& operator=(const QVUSBBASE&) = delete;

    qv::platform::PipeHandle writePipe() const { return writeHandle.get(); }
    qv::platform::PipeHandle readPipe() const { return readHandle.get(); }

  protected:
    std::uint16_t deviceInstance;  // position in the driver's interface list
    const char* matchPattern;
    // One suffix for each direction, as the design has it, though both hold the same name.
    const char* writePipeSuffix = kPipeName;
    const char* readPipeSuffix = kPipeName;
    qv::UniquePipe writeHandle;  // carries reports to the instrument
    qv::UniquePipe readHandle;   // carries its replies back
};

}  // namespace QV
