// The trace log of a long-running qvctl (serve) forgets what is old and empties its file once it
// has grown large, while the marks taken before stay valid and later lines are still read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "trace_log.h"

namespace qvctl {
namespace {

void append(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

std::string line(double seconds, int instance, const std::string& name) {
    char text[96];
    std::snprintf(text, sizeof text, "qvconnector %.6f #%d %s ms=1\n", seconds, instance,
                  name.c_str());
    return text;
}

TEST(ServeTraceLog, ForgetsOldEventsAndEmptiesALargeFile) {
    unsetenv("QVCONNECTOR_TRACE");
    TraceLog trace(false);
    const char* variable = std::getenv("QVCONNECTOR_TRACE");
    ASSERT_NE(variable, nullptr);
    const std::string path = variable;

    append(path, line(1, 1, "connect") + line(2, 2, "connect") + line(500, 1, "timeout"));
    const std::size_t mark = trace.mark();
    EXPECT_EQ(mark, 3u);
    trace.forgetOlderThan(100);
    EXPECT_EQ(trace.mark(), mark);
    const auto kept = trace.since(0, 0);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "timeout");
    EXPECT_TRUE(trace.since(mark, 0).empty());

    // Past 8 MB the file is emptied once it has been read to its end; what the library writes
    // after that is read from the file's new start, and marks still count every event.
    std::string filler;
    while (filler.size() < (9u << 20)) filler += line(600, 2, "request");
    append(path, filler);
    const std::size_t beforeEmpty = trace.mark();
    trace.forgetOlderThan(100);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    append(path, line(601, 3, "connect"));
    const auto after = trace.since(beforeEmpty, 3);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].name, "connect");
    EXPECT_EQ(trace.mark(), beforeEmpty + 1);
}

}  // namespace
}  // namespace qvctl
