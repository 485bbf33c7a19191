// qvctl.exe has no HTTP server: serve says that it is a Linux feature and fails, opening nothing.
#include <gtest/gtest.h>

#include "qvctl_runner.h"

namespace qvctltest {
namespace {

TEST(QvctlServeOnWindows, SaysThatServingIsALinuxFeature) {
    const RunResult result = runQvctl({"serve", "--allow", "127.0.0.0/8"});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("is a Linux feature"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace qvctltest
