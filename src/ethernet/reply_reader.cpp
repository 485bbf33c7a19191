/*
 * Gathers a reply piece by piece under a single deadline, so each further piece gets only the time
 * the earlier ones left.
 */
#include "ethernet/reply_reader.h"

#include "platform/deadline.h"

namespace qv {

bool receiveReply(platform::SocketHandle socket, unsigned char* buffer, std::size_t capacity,
                  std::size_t needed, std::size_t* received) {
    *received = 0;
    const Deadline deadline(kReplyTimeoutMs);
    while (*received < needed) {
        if (platform::waitReadable(socket, deadline.remainingMs()) != platform::WaitResult::Ready) {
            return false;
        }
        // Offers all the free space, not just the missing bytes, so *received may end above
        // needed.
        const long count = platform::receiveOnce(socket, buffer + *received, capacity - *received);
        if (count <= 0) return false;  // error, or the instrument closed the connection
        *received += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace qv
