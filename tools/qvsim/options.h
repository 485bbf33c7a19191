// Command-line options of qvsim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faults.h"
#include "register_file.h"

namespace qvsim {

// What the command port answers to the encoding probe.
enum class ProbeAnswer { Binary, Text, None };

constexpr std::uint16_t kFramePort = 6653;
constexpr std::uint16_t kCommandPort = 7;

struct Options {
    std::string address = "127.0.0.1";
    std::uint32_t addressValue = 0x7F000001;  // host byte order
    bool frameEnabled = true;
    bool commandEnabled = true;
    ProbeAnswer probeAnswer = ProbeAnswer::Binary;
    bool verbose = false;
    bool blackhole = false;
    std::vector<FaultRule> faults;
    InstrumentIdentity identity;
};

struct ParsedCommandLine {
    enum class Outcome { Run, Help, Error };
    Outcome outcome = Outcome::Run;
    Options options;
    std::string error;  // one line, without the program name, when outcome is Error
};

ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

std::string usageText();

}  // namespace qvsim
