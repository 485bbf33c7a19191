// An instrument that resets the connection (closes it with SO_LINGER 0) instead of answering:
// qvctl says the instrument closed it, never that a reply timed out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qvctl_runner.h"
#include "support/sim_process.h"

namespace qvctltest {
namespace {

TEST(QvctlReset, ResetConnectionIsClosedByTheInstrument) {
    const std::string address = qvtest::loopbackAddressFor(qvtest::currentTestName());
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(6653);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    // Takes one connection, waits for its first request, and resets it.
    std::thread peer([listener] {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) <= 0) return;
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) return;
        pollfd request{connection, POLLIN, 0};
        char buffer[512];
        if (::poll(&request, 1, 10000) > 0) (void)::recv(connection, buffer, sizeof buffer, 0);
        const linger reset{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(connection);
    });
    const RunResult run = runQvctl({"reg", "read", address, "20"});
    peer.join();
    ::close(listener);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "qvctl: reading register 20 failed on " + address + ": closed by the instrument\n");
}

}  // namespace
}  // namespace qvctltest
