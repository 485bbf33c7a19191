/*
 * Gives the test process a trace file of its own and checks the failures logged there. The
 * environment sets the path and QVCONNECTOR_TRACE before the tests run. A mark taken ahead of the
 * calls under test stores the line count so far, and its later queries reread the file, drop that
 * many lines and parse the rest into fail records for expectOneFail to compare.
 */
#include "support/trace_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <qvconnector.hpp>
#include <regex>
#include <sstream>

namespace qvtest {
namespace {

std::string& path() {
    static std::string file;
    return file;
}

class TraceFile : public testing::Environment {
  public:
    void SetUp() override {
        // ctest runs the tests side by side, each its own process, in one directory.
#ifdef _WIN32
        path() = "qvtrace-" + std::to_string(_getpid()) + ".log";
        std::remove(path().c_str());
        _putenv_s("QVCONNECTOR_TRACE", path().c_str());
#else
        path() = "qvtrace-" + std::to_string(getpid()) + ".log";
        std::remove(path().c_str());
        setenv("QVCONNECTOR_TRACE", path().c_str(), 1);
#endif
    }
    void TearDown() override { std::remove(path().c_str()); }
};

}  // namespace

// GoogleTest takes ownership of the environment, so it is not deleted here; call this before
// RUN_ALL_TESTS.
void useOwnTraceFile() { testing::AddGlobalTestEnvironment(new TraceFile); }

const std::string& ownTraceFile() { return path(); }

std::vector<std::string> allTraceLines() {
    std::ifstream file(path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

TraceMark::TraceMark() : lines_(allTraceLines().size()) {}

std::vector<std::string> TraceMark::linesSince() const {
    std::vector<std::string> lines = allTraceLines();
    // The min keeps the range valid when the file is now shorter than at the mark; the result is
    // then empty.
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(lines_, lines.size())));
    return lines;
}

std::vector<FailLine> TraceMark::failsSince() const {
    // The reason is the last key but for a lost count.
    const std::regex fail(
        R"(^qvconnector [0-9]+\.[0-9]{6} #([0-9]+) fail call=(\S+) kind=(\S+) reason=(\S+)( lost=[0-9]+)?$)");
    std::vector<FailLine> fails;
    for (const std::string& line : linesSince()) {
        std::smatch match;
        // Lines of another form are skipped, so a malformed fail line is not counted.
        if (!std::regex_match(line, match, fail)) continue;
        std::string reason = match[4];
        // The reason is one word in the trace: timed_out is returned as "timed out".
        std::replace(reason.begin(), reason.end(), '_', ' ');
        fails.push_back({std::stoi(match[1]), match[2], match[3], reason});
    }
    return fails;
}

// Parses the whole trace, not just the part after a mark; -1 when no number is found for the
// handle.
int instanceNumberOf(const void* handle) {
    std::string text;
    for (const std::string& line : allTraceLines()) text += line + "\n";
    return qvconnector::trace::instanceNumber(qvconnector::trace::parseText(text), handle)
        .value_or(-1);
}

std::string describe(const std::vector<FailLine>& fails) {
    std::ostringstream out;
    for (const FailLine& fail : fails) {
        out << "#" << fail.instance << " " << fail.call << " " << fail.kind << " \"" << fail.reason
            << "\"\n";
    }
    return fails.empty() ? "no fail line" : out.str();
}

void expectOneFail(const TraceMark& mark, int instance, const std::string& call,
                   const std::string& kind, const std::string& reason) {
    const std::vector<FailLine> fails = mark.failsSince();
    // Ends this function on a mismatch, so fails[0] is never read from an empty list; the calling
    // test goes on.
    ASSERT_EQ(fails.size(), 1u) << describe(fails);
    EXPECT_EQ(fails[0].instance, instance) << describe(fails);
    EXPECT_EQ(fails[0].call, call) << describe(fails);
    EXPECT_EQ(fails[0].kind, kind) << describe(fails);
    EXPECT_EQ(fails[0].reason, reason) << describe(fails);
}

}  // namespace qvtest
