#include <windows.h>

#include "platform/clock.h"

namespace qv::platform {

std::int64_t monotonicMillis() { return static_cast<std::int64_t>(::GetTickCount64()); }

void sleepMillis(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

}  // namespace qv::platform
