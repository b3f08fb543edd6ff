#pragma once

namespace libmiravo {

// Connection state reported to ISessionListener::onStateChanged.
enum State {
    Disconnect = 0,
    Connecting = 1,
    Connected = 2,
};

}  // namespace libmiravo
