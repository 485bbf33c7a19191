// What the POSIX socket layer must get right for a host process: descriptors above 1023 work
// (waits use poll, not select), a peer that went away never raises SIGPIPE, and a refused
// connection is seen as soon as the refusal arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "eth_test_util.h"
#include "protocol_link.h"

namespace ethtest {
namespace {

class PosixSockets : public testing::TestWithParam<Protocol> {};

std::string paramName(const testing::TestParamInfo<Protocol>& info) {
    return protocolName(info.param);
}

// Takes every descriptor below `above`, raising the soft limit as needed; gives all back, and
// the old limit, on destruction.
class LowDescriptorsTaken {
  public:
    explicit LowDescriptorsTaken(int above) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        const rlim_t wanted = static_cast<rlim_t>(above) + 256;
        if (raised.rlim_cur < wanted) {
            if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < wanted) return;
            raised.rlim_cur = wanted;
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
        }
        const int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (seed < 0) return;
        taken_.push_back(seed);
        for (;;) {
            const int fd = ::dup(seed);
            if (fd < 0) break;
            taken_.push_back(fd);
            if (fd > above) break;
        }
    }
    ~LowDescriptorsTaken() {
        for (const int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    LowDescriptorsTaken(const LowDescriptorsTaken&) = delete;
    LowDescriptorsTaken& operator=(const LowDescriptorsTaken&) = delete;

    // The lowest free descriptor now lies above `above`.
    bool done(int above) const { return !taken_.empty() && taken_.back() > above; }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST_P(PosixSockets, DescriptorsAbove1023Work) {
    constexpr int kAbove = 1100;
    LowDescriptorsTaken low(kAbove);
    if (!low.done(kAbove)) GTEST_SKIP() << "cannot raise the descriptor limit above " << kAbove;

    const Protocol protocol = GetParam();
    auto peer = makeLinkPeer(protocol, testAddress(), [protocol](const Request& request) {
        if (request.index == 2) return Answer::silent();
        return Answer::reply(readReplyFor(protocol, 0x4321));
    });
    ETHTEST_REQUIRE_LISTENING(*peer);
    const int next = ::dup(0);
    ASSERT_GT(next, 1023) << "the library's sockets must be above 1023 for this test to count";
    ::close(next);

    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));
    std::uint16_t value = 0;
    EXPECT_TRUE(qvconnector_accessRegister(instance.get(), 0, 0, 12, &value));
    EXPECT_EQ(value, 0x4321);

    // A wait that runs out on a high descriptor, too.
    const Stopwatch clock;
    EXPECT_FALSE(qvconnector_accessRegister(instance.get(), 0, 0, 12, &value));
    EXPECT_GT(clock.seconds(), 1.5);
    EXPECT_LT(clock.seconds(), 4.0);
    EXPECT_TRUE(qvconnector_closeConnection(instance.get()));
}

// Restores the process's SIGPIPE disposition when the test ends.
class DefaultSigpipe {
  public:
    DefaultSigpipe() {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGPIPE, &dfl, &saved_);
    }
    ~DefaultSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
    DefaultSigpipe(const DefaultSigpipe&) = delete;
    DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

  private:
    struct sigaction saved_ {};
};

TEST_P(PosixSockets, AccessAfterTheInstrumentClosedNeverRaisesSigpipe) {
    // SIGPIPE keeps its default action, which ends the process: this test passes by surviving.
    const DefaultSigpipe sigpipe;
    auto peer = makeLinkPeer(GetParam(), testAddress(),
                             [](const Request&) { return Answer::closeConnection(); });
    ETHTEST_REQUIRE_LISTENING(*peer);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));

    const std::uint8_t data[2] = {0x34, 0x12};
    std::uint16_t value = 0;
    EXPECT_FALSE(qvconnector_accessRegister(instance.get(), 0, 0, 12, &value));
    ASSERT_TRUE(peer->waitForAllEnded());
    // On loopback the instrument's reset to the first request arrives within that send, so each
    // send below goes to a connection the other end has reset.
    for (int round = 0; round < 5; ++round) {
        EXPECT_FALSE(qvconnector_accessRegister(instance.get(), 0, 0, 12, &value));
        EXPECT_FALSE(qvconnector_accessRegister(instance.get(), 1, 0, 12, &value));
        qvconnector_bootLoader(instance.get(), 1, 0, 5, data);  // may or may not reach the wire
    }
    EXPECT_TRUE(qvconnector_closeConnection(instance.get()));
}

INSTANTIATE_TEST_SUITE_P(Links, PosixSockets, testing::Values(Protocol::Frame, Protocol::Command),
                         paramName);

TEST(RefusedConnection, FallbackToTheCommandPortIsImmediate) {
    auto peer = makeLinkPeer(Protocol::Command, testAddress(), [](const Request&) {
        return Answer::reply({0x02, 0xBA});
    });
    ETHTEST_REQUIRE_LISTENING(*peer);
    Instance instance = makeInstance();
    const Stopwatch clock;
    EXPECT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));
    EXPECT_LT(clock.seconds(), 1.0) << "the refused frame port must not cost the 5 s limit";
}

}  // namespace
}  // namespace ethtest
