#include <windows.h>

#include "platform/clock.h"

namespace qv::platform {

std::int64_t monotonicMicros() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&now);
    const std::int64_t ticks = now.QuadPart;
    const std::int64_t perSecond = frequency.QuadPart;
    return ticks / perSecond * 1000000 + ticks % perSecond * 1000000 / perSecond;
}

// From the same counter as monotonicMicros: the tick count moves in steps of up to 16 ms, so a
// time read from it and a deadline kept in microseconds would disagree by that much.
std::int64_t monotonicMillis() { return monotonicMicros() / 1000; }

void sleepMillis(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

}  // namespace qv::platform
