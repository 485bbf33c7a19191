// Command-line options of qvsim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chaos.h"
#include "faults.h"
#include "register_file.h"

namespace qvsim {

// What the command port answers to the encoding probe.
enum class ProbeAnswer { Binary, Text, None };

constexpr std::uint16_t kFramePort = 6653;
constexpr std::uint16_t kCommandPort = 7;

// On the wire a boot-loader write is an ordinary frame write, so the simulator knows one only
// by its page, when told which page the boot loader takes. A real boot loader does not answer
// its writes; answering them anyway is a fault a test may ask for. Without a page every frame
// write is answered, the boot loader's too.
struct BootLoaderSettings {
    int page = -1;  // none
    bool answer = false;
};

struct Options {
    std::string address = "127.0.0.1";
    std::uint32_t addressValue = 0x7F000001;  // host byte order
    std::size_t count = 1;                    // instruments, on consecutive addresses
    bool frameEnabled = true;
    bool commandEnabled = true;
    ProbeAnswer probeAnswer = ProbeAnswer::Binary;
    bool verbose = false;
    bool blackhole = false;
    // Each instrument's listeners move to the address its registers 3/4 hold whenever that
    // changes (see Server).
    bool followAddress = false;
    // Every local address that no instrument holds stays silent on the enabled ports.
    bool quietNetwork = false;
    std::vector<FaultRule> faults;
    ChaosSettings chaos;
    BootLoaderSettings bootLoader;
    std::string statePath;  // registers loaded at start; empty for none
    std::string savePath;   // registers written at exit; empty for none

    // Power-on identity of the first instrument; instrument i adds i to its address, MAC and
    // board id (see identityOf).
    InstrumentIdentity identity;
    bool gatewayGiven = false;
};

// The identity of instrument index (0-based) under --count.
InstrumentIdentity identityOf(const Options& options, std::size_t index);

struct ParsedCommandLine {
    enum class Outcome { Run, Exit };
    Outcome outcome = Outcome::Run;
    int exitCode = 0;    // for Exit: 0 after --help or --version, 2 for a bad command line
    std::string output;  // for Exit: text for stdout (help, version) or one line for stderr
    Options options;
};

ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace qvsim
