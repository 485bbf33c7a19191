// A send into a connection whose peer has stopped reading ends at the access's deadline, with
// what went out reported, instead of waiting for the kernel to make room. Uses the links' own
// send on a real loopback connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "eth_test_util.h"
#include "ethernet/link_io.h"
#include "ethernet/timed_connect.h"

namespace ethtest {
namespace {

TEST(BoundedSend, PeerThatStopsReadingCannotHoldASendPastItsDeadline) {
    const std::string address = testAddress();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kFramePort);
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 1) != 0) {
        ::close(listener);
        GTEST_SKIP() << "cannot listen on " << address;
    }

    qv::platform::SocketHandle socket = qv::platform::kInvalidSocket;
    ASSERT_EQ(qv::timedConnect(ntohl(local.sin_addr.s_addr), qv::kFrameLinkVariant, socket,
                               qv::kConnectTimeoutMs, 0),
              qv::ConnectOutcome::Connected);
    const int accepted = ::accept(listener, nullptr, nullptr);  // and never read from

    // Far more than the two sockets' buffers hold.
    const std::vector<unsigned char> flood(64 << 20, 0xF0);
    const auto start = std::chrono::steady_clock::now();
    const qv::SendResult result =
        qv::sendWithin(socket, flood.data(), flood.size(), qv::Deadline(300));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result, qv::SendResult::Partial);
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 1.5);

    // The same again on the now full connection: bounded as well.
    const auto again = std::chrono::steady_clock::now();
    qv::sendWithin(socket, flood.data(), flood.size(), qv::Deadline(200));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 1.5);

    qv::platform::closeSocket(socket);
    ::close(accepted);
    ::close(listener);
}

}  // namespace
}  // namespace ethtest
