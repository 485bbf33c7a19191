// The command line of qvsim usb: `qvsim usb [OPTIONS] -- PROGRAM [ARGS]`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chaos.h"
#include "usb_faults.h"
#include "usb_instrument.h"

namespace qvsim::usb {

struct UsbOptions {
    std::size_t count = 1;
    std::vector<int> types{5};  // instrument i has types[min(i, size - 1)]
    // Instrument i reports macs[i]; those past the list count up from its last (from
    // 02:51:56:00:00:01 without one).
    std::vector<std::uint64_t> macs;
    std::string statePath;  // read at start and written when PROGRAM ends; empty for none
    std::vector<UsbFaultRule> faults;
    ChaosSettings chaos;
    EndpointSetup endpoint;
    bool verbose = false;
    std::uint32_t address = 0xC0A80102;  // instrument 0's (192.168.1.2); i adds i
    bool sharedAddress = false;          // every instrument at `address`, as from the factory
    bool tcp = false;                    // also served on TCP 6653 with the same registers
    bool quietNetwork = false;           // with tcp: other local addresses stay silent
    std::vector<std::string> program;    // PROGRAM and its arguments

    int typeOf(std::size_t index) const { return types[std::min(index, types.size() - 1)]; }
    std::uint64_t macOf(std::size_t index) const;
};

struct ParsedUsbCommandLine {
    bool run = true;
    int exitCode = 0;    // when not run: 0 after --help, 2 for a bad command line
    std::string output;  // when not run: help text for stdout, or one line for stderr
    UsbOptions options;
};

// argv[0] is the program's name; everything after the first "--" is PROGRAM and its arguments.
ParsedUsbCommandLine parseUsbCommandLine(int argc, const char* const* argv);

}  // namespace qvsim::usb
