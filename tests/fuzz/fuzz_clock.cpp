// The platform clock of a fuzz run: the scripted wire's virtual milliseconds.
#include "platform/clock.h"
#include "scripted_wire.h"

namespace qv::platform {

std::int64_t monotonicMillis() { return qvfuzz::ScriptedWire::instance().now(); }

std::int64_t monotonicMicros() { return qvfuzz::ScriptedWire::instance().now() * 1000; }

void sleepMillis(int milliseconds) { qvfuzz::ScriptedWire::instance().advance(milliseconds); }

}  // namespace qv::platform
