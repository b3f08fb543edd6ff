#include "AccessorySocket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace libmiravo {

AccessorySocket::~AccessorySocket() {
    if (mFd >= 0) ::close(mFd);
}

void AccessorySocket::shutdown() {
    mShutDown.store(true);
    if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
}

void AccessorySocket::shutdownWrites() {
    if (mFd >= 0) ::shutdown(mFd, SHUT_WR);
}

}  // namespace libmiravo
