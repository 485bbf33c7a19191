// A test program's own trace file: pointed at by QVCONNECTOR_TRACE before the first call, read
// back as its lines, the lines a call added and the `fail` lines the library wrote.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qvtest {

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

// Marks where the trace stands now; then the lines and the fail lines written since.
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

// Exactly one fail line since the mark, on `instance`, saying `call`, `kind` and `reason`.
void expectOneFail(const TraceMark& mark, int instance, const std::string& call,
                   const std::string& kind, const std::string& reason);

}  // namespace qvtest
