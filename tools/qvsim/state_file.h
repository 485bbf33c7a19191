// The state file: register values of the simulated instruments as a small JSON document,
//   {"registers": {"0x0014": 515},                       (every instrument)
//    "instruments": [{"address": "127.0.0.5",            (informative only)
//                     "registers": {"3": 32512, "0x8010": "0xbeef"}}]}
// Register keys name the register by its word (the write flag is ignored), decimal or 0x hex;
// values are numbers 0..65535 or 0x hex text. Instrument i of the list is instrument i under
// --count; instruments the list does not reach keep their defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "register_file.h"

namespace qvsim {

// The largest state file that is loaded: room for every register of about twenty instruments,
// so that neither the read nor the parse can take the memory or the time of an endless or huge
// file.
constexpr std::size_t kMaxStateFileBytes = std::size_t{16} << 20;

struct InstrumentRegisters {
    std::string address;
    RegisterFile* registers;
};

// Stores the file's values over the defaults. False, with a one-line *error, when the file
// cannot be read, is larger than kMaxStateFileBytes, does not end within a few seconds (a pipe
// whose writer stays silent) or is not a state file; then nothing is stored.
bool loadState(const std::string& path, const std::vector<InstrumentRegisters>& instruments,
               std::string* error);

// Writes every instrument's nonzero registers and its identity registers (3-9, 20, 26-28,
// zero or not), so that loading the file restores them. The file
// is replaced whole (written next to it, then renamed).
bool saveState(const std::string& path, const std::vector<InstrumentRegisters>& instruments,
               std::string* error);

}  // namespace qvsim
