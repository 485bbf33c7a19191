#include <windows.h>

#include "platform/clock.h"

namespace qv::platform {

std::int64_t monotonicMillis() { return static_cast<std::int64_t>(::GetTickCount64()); }

std::int64_t monotonicMicros() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&now);
    const std::int64_t ticks = now.QuadPart;
    const std::int64_t perSecond = frequency.QuadPart;
    return ticks / perSecond * 1000000 + ticks % perSecond * 1000000 / perSecond;
}

void sleepMillis(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

}  // namespace qv::platform
