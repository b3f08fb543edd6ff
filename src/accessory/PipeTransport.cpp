/*
 * Adapts the accessory's success flag and byte count to the single return value of the link's
 * transport.
 */
#include "PipeTransport.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "IAccessoryCommunication.h"

namespace libmiravo {

// std::min takes its arguments by reference, so before C++17 kMaxRead needs this definition to
// link.
constexpr unsigned int PipeTransport::kMaxRead;
constexpr int PipeTransport::kReadTimeoutMs;
constexpr int PipeTransport::kWriteTimeoutMs;

PipeTransport::PipeTransport(std::shared_ptr<VeskReceiver> receiver,
                             IAccessoryCommunication* accessory)
    : Transport(std::move(receiver)), mAccessory(accessory) {}

int PipeTransport::read(void* buffer, unsigned int length) {
    int n = 0;
    const int ask = static_cast<int>(std::min(length, kMaxRead));
    if (!mAccessory->readBytes(static_cast<uint8_t*>(buffer), ask, &n, kReadTimeoutMs)) return -1;
    // Success with no bytes is only a timeout; -2 keeps it apart from a lost connection.
    return n == 0 ? -2 : n;
}

int PipeTransport::write(void* buffer, unsigned int length) {
    int n = 0;
    // Limited before the cast, because a length above INT_MAX would not fit the accessory's int.
    const int ask = static_cast<int>(std::min<unsigned int>(length, INT_MAX));
    if (!mAccessory->writeBytes(static_cast<const uint8_t*>(buffer), ask, &n, kWriteTimeoutMs)) {
        return -1;
    }
    return n == 0 ? -2 : n;
}

void PipeTransport::abortWrites() {
    mAccessory->shutdownWrites();
}

}  // namespace libmiravo
