// A host whose standard error is a pipe nobody reads: it traces there (QVCONNECTOR_TRACE=1, set
// by the test that starts it) from two threads, far more than the pipe holds, and exits 0 when
// every call returned and its pipe is still in the mode it was given; 10 when no instance could
// be made, 11 when its pipe's mode was changed.
#include <windows.h>

#include <thread>

#include "qvconnector.h"

namespace {

constexpr int kCallsPerThread = 1500;

DWORD pipeState() {
    DWORD state = 0;
    ::GetNamedPipeHandleStateA(::GetStdHandle(STD_ERROR_HANDLE), &state, nullptr, nullptr, nullptr,
                               nullptr, 0);
    return state;
}

void failOpens(ConnectorInstance* instance) {
    for (int i = 0; i < kCallsPerThread; ++i) qvconnector_openConnection(instance, "x");
}

}  // namespace

int main() {
    const DWORD stateBefore = pipeState();
    const ConnectorConfig config = {QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* first = qvconnector_createInstance(&config);
    ConnectorInstance* second = qvconnector_createInstance(&config);
    if (first == nullptr || second == nullptr) return 10;
    std::thread other([second] { failOpens(second); });
    failOpens(first);
    other.join();
    qvconnector_destroyInstance(first);
    qvconnector_destroyInstance(second);
    return pipeState() == stateBefore ? 0 : 11;
}
