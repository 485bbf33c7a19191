// The trace file a test program names for itself (QVCONNECTOR_TRACE, set before main and so
// before the program's first instance), and the library's own `fail` lines in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <qvconnector.hpp>
#include <sstream>
#include <string>

namespace qvtest {

inline const std::string& tracePath() {
    static const std::string path = [] {
        const char* directory = std::getenv("TMPDIR");
        std::string file = std::string(directory ? directory : "/tmp") + "/qvconnector-cpp-test-" +
                           std::to_string(getpid()) + ".log";
        std::remove(file.c_str());
        setenv("QVCONNECTOR_TRACE", file.c_str(), 1);
        return file;
    }();
    return path;
}

inline std::string traceText() {
    std::ifstream file(tracePath(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct FailLine {
    std::string reason;
    std::string kind;
};

// The last `fail` line of this call after `start` bytes of the trace, its '_' read as spaces:
// the library's own words, to hold the header's Error against.
inline std::optional<FailLine> lastFailLine(std::size_t start, const std::string& call) {
    std::optional<FailLine> found;
    for (const auto& event : qvconnector::trace::parseText(traceText().substr(start))) {
        if (event.name != "fail" || event.key("call") != call) continue;
        std::string reason = event.key("reason");
        std::replace(reason.begin(), reason.end(), '_', ' ');
        found = FailLine{reason, event.key("kind")};
    }
    return found;
}

// Runs the call; the Error it throws must carry the reason and kind of the library's last
// fail line for `call`, and those words when given.
inline void expectReason(const std::function<void()>& run, const std::string& call,
                         const std::string& kind, const std::string& reason = {}) {
    const std::size_t start = traceText().size();
    try {
        run();
        ADD_FAILURE() << "nothing thrown";
        return;
    } catch (const qvconnector::Error& error) {
        const auto line = lastFailLine(start, call);
        ASSERT_TRUE(line) << "the library wrote no fail line for " << call;
        EXPECT_EQ(error.reason(), line->reason);
        EXPECT_EQ(error.kind(), line->kind);
        EXPECT_EQ(error.kind(), kind);
        if (!reason.empty()) {
            EXPECT_EQ(error.reason(), reason);
        }
        EXPECT_EQ(std::string(error.what()),
                  error.operation() + " failed on " + error.instrument() + ": " + error.reason());
    }
}

// Named before main, so before any instance is created.
inline const bool kTraceNamed = !tracePath().empty();

}  // namespace qvtest
