// Shared pieces of the operation tests: a qvsim instrument reached over one of the three
// Ethernet links, an instance opened on it, and the register accesses the simulator logged.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qvconnector.h"
#include "support/owned_instance.h"
#include "support/sim_link.h"
#include "support/sim_process.h"

namespace opstest {

using Bytes = std::vector<std::uint8_t>;

using qvtest::allLinks;
using qvtest::isCommand;
using qvtest::Link;
using qvtest::linkName;

using qvtest::Instance;

Instance makeInstance(std::int32_t kind = QVCONNECTOR_ETHERNET);

// One register access as the instrument saw it: for a read, the value it answered with; for a
// write, the value written.
struct Access {
    bool write = false;
    std::uint16_t word = 0;
    std::uint16_t value = 0;
};
bool operator==(const Access& a, const Access& b);
void PrintTo(const Access& access, std::ostream* out);

// Page-0 accesses by register number.
Access readOf(std::uint16_t reg, std::uint16_t answered);
Access writeOf(std::uint16_t reg, std::uint16_t value);

// The exact bytes the library must send on `link` for the access (a read sends no value).
Bytes requestBytes(Link link, const Access& access);

// Register accesses logged by a --verbose simulator, in order, decoded from the log text.
std::vector<Access> loggedAccesses(const qvtest::SimProcess& sim);

// rx bytes of every register request logged by a --verbose simulator, in order.
std::vector<Bytes> loggedRequests(const qvtest::SimProcess& sim, Link link);

class Stopwatch {
  public:
    double ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// "At once": well below one 100 ms changer pause, so a stray pause or network wait shows.
constexpr double kAtOnceMs = 90;
// The two 100 ms pauses of a network-setting change, less clock granularity.
constexpr double kTwoPausesMs = 195;

// Starts qvsim with --verbose, the options that make the library use `link`, and `extra`. The
// salt gives one test further addresses.
std::unique_ptr<qvtest::SimProcess> launchSim(Link link, std::vector<std::string> extra = {},
                                              const std::string& salt = "");

// An Ethernet instance opened on the simulator; null (with a test failure) when open fails.
Instance openOn(const qvtest::SimProcess& sim);

// Closes the connection, waits until the simulator has logged the disconnect (so every request
// before it is in the log), and returns the accesses it logged.
// Closes the instance and returns the accesses the simulator logged, once it has seen the end of
// `connections` connections (a link that fell out of step reconnects, so there may be more than
// one).
std::vector<Access> closeAndCollect(ConnectorInstance* instance, const qvtest::SimProcess& sim,
                                    std::size_t connections = 1);

// A test that runs one simulator, reached over the link of its parameter, and an Ethernet
// instance opened on it. Use START_SIM so that a skipped or failed start ends the test.
class SimLinkTest : public ::testing::TestWithParam<Link> {
  protected:
    Link link() const { return GetParam(); }

    // Starts qvsim with --verbose, the link's options and `extra`, and opens the instance.
    void start(std::vector<std::string> extra = {});

    qvtest::SimProcess& sim() { return *sim_; }
    ConnectorInstance* instrument() { return instance_.get(); }

    std::vector<Access> closeAndCollect() { return opstest::closeAndCollect(instrument(), sim()); }

  private:
    std::unique_ptr<qvtest::SimProcess> sim_;
    Instance instance_;
};

#define START_SIM(...)                                \
    do {                                              \
        start(__VA_ARGS__);                           \
        if (HasFatalFailure() || IsSkipped()) return; \
    } while (0)

// Instantiates a SimLinkTest-derived suite for the three links.
#define INSTANTIATE_FOR_ALL_LINKS(Suite)                                                 \
    INSTANTIATE_TEST_SUITE_P(Links, Suite, ::testing::ValuesIn(::opstest::allLinks()),   \
                             [](const ::testing::TestParamInfo<::opstest::Link>& info) { \
                                 return ::opstest::linkName(info.param);                 \
                             })

}  // namespace opstest
