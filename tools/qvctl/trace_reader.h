// qvctl's words over the library's trace, which it reads with the C++ header's reader
// (qvconnector::trace): what an open tried, and times as the trace's reasons write them.
#pragma once

#include <qvconnector.hpp>
#include <string>
#include <vector>

namespace qvctl {

using TraceEvent = qvconnector::trace::Event;
using Reason = qvconnector::trace::Reason;

// The connection attempts and the probe among the events, for doctor and scan: "port 6653
// refused, port 7 connected, probe found the text encoding"; "" when there are none.
std::string describeAttempts(const std::vector<TraceEvent>& events);

// Times as the trace's reasons write them: "5.0 s" after a measured time, "2 s" within a bound.
std::string secondsAfter(long long ms);
std::string secondsWithin(long long ms);

}  // namespace qvctl
