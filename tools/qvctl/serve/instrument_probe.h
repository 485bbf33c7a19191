// One probe of one instrument: open it, read its settings, identity and the module's registers,
// close it. Only reads, with one exception a module must ask for by name: reading the
// compatible-mode address writes the instrument's index register (register 10) to select each
// octet, which changes no setting but can race host software that uses the same register.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instrument_state.h"
#include "serve_config.h"
#include "target_address.h"
#include "trace_log.h"

namespace qvctl {

struct RegisterReading {
    ModuleRegister moduleRegister;
    std::optional<std::uint16_t> value;
};

struct ProbeResult {
    std::string address;  // the target's text: dotted or usb:N
    std::string module;
    bool up = false;       // opened, and every value read
    double seconds = 0;    // how long the probe took, or waited before it gave up
    std::string protocol;  // "frame", "command-binary", "command-text", "usb"; "" when not opened
    std::vector<FieldValue> fields;
    std::vector<RegisterReading> registers;
    std::optional<Reason> failure;  // the first failure, in the library's kinds and words
};

// The probe itself, on the calling thread; bounded by the library's own time limits. A
// usb:mac= target's position is looked up in `usbMacs`.
ProbeResult probeInstrument(const Target& target, const Module& module, TraceLog& trace,
                            UsbMacMap* usbMacs);

// A failed probe that reached no instrument (or gave up waiting for one).
ProbeResult failedProbe(const Target& target, const Module& module, const std::string& kind,
                        const std::string& reason, double seconds);

// The value of a field when it was read.
std::optional<std::uint64_t> fieldValue(const ProbeResult& result, Field field);

}  // namespace qvctl
