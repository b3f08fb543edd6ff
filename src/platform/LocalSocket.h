#pragma once

#include <cstddef>

namespace libmiravo {

// Local wake-up descriptor for a select loop: a UDP socket on 127.0.0.1 connected to its own
// address, so a datagram sent on it makes it readable. Logs "open local sock = %d" on standard
// output; -1 on failure.
int openLocalSocket();
// Sends `length` bytes as one datagram to the socket itself; the send's result (-1 on failure).
int sendLocalMsg(int fd, const void* data, size_t length);
// Closes a descriptor from openLocalSocket; -1 is ignored.
void closeLocalSocket(int fd);

}  // namespace libmiravo
