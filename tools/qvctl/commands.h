// Each qvctl command runs from its parsed command line and returns the exit code.
#pragma once

#include "command_line.h"
#include "instrument_session.h"

namespace qvctl {

// The context is a mutable reference because a session opened by a command can set abandoned in it
// when a library call outlasts --timeout, and the caller still sees that flag after the command
// returns. A failed instrument operation leaves as a thrown OperationError.
int runShow(const CommandLine& line, RunContext& context);
int runSet(const CommandLine& line, RunContext& context);
int runRegisterRead(const CommandLine& line, RunContext& context);
int runRegisterWrite(const CommandLine& line, RunContext& context);
int runBootLoader(const CommandLine& line, RunContext& context);
int runUsbList(const CommandLine& line, RunContext& context);
int runDoctor(const CommandLine& line, RunContext& context);
int runScan(const CommandLine& line, RunContext& context);
int runWatch(const CommandLine& line, RunContext& context);
int runServe(const CommandLine& line, RunContext& context);
int runApply(const CommandLine& line, RunContext& context);
int runInventory(const CommandLine& line, RunContext& context);

}  // namespace qvctl
