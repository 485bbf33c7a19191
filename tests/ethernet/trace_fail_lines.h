// Reading a test program's own trace file back: the lines a call added, and the `fail` line the
// library wrote for it. The program points QVCONNECTOR_TRACE at its file before the first call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ethtest {

// Names a trace file of this process's own and sets QVCONNECTOR_TRACE to it (GoogleTest
// environment: install once per program, before any call of the library).
void useOwnTraceFile();
const std::string& ownTraceFile();

// Every line of the trace file so far.
std::vector<std::string> allTraceLines();

// What one `fail` line says.
struct FailLine {
    int instance = -1;
    std::string call;
    std::string kind;
    std::string reason;  // with its `_` turned back into spaces
};

// Marks where the trace stands now; then the fail lines written since, and the number the
// latest `create` line gave the handle.
class TraceMark {
  public:
    TraceMark();
    std::vector<std::string> linesSince() const;
    std::vector<FailLine> failsSince() const;

  private:
    std::size_t lines_;
};

// The number of the latest `create` line naming the handle, or -1.
int instanceNumberOf(const void* handle);

std::string describe(const std::vector<FailLine>& fails);

}  // namespace ethtest
