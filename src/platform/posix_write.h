// What the POSIX sources that write to a descriptor shared with the host have in common.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace qv::platform {

// One write(2), retried on EINTR, with SIGPIPE held off the calling thread alone: a SIGPIPE the
// write itself raised is consumed, one that was already pending is left for the host. errno is
// the write's.
ssize_t writeWithoutSigpipe(int fd, const void* data, std::size_t length);

}  // namespace qv::platform
