#include "handle_count.h"
#include "peer_socket.h"

namespace ethtest {

// On POSIX every kernel handle is a descriptor, which the peer's socket layer already counts.
int processHandleCount() { return net::openSocketCount(); }

}  // namespace ethtest
