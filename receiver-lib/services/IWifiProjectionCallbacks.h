#pragma once

#include "CarWifiCredentialsStruct.h"

// Host handler of the Wi-Fi projection channel.
class IWifiProjectionCallbacks {
public:
    virtual ~IWifiProjectionCallbacks() = default;
    // Reader thread, synchronous: fill `credentials`; keep no pointer to it.
    virtual void onWifiCredentialsRequest(CarWifiCredentialsStruct* credentials) = 0;

    // Further operations that nothing calls.
    virtual int reservedRequest1() { return -1; }
    virtual int reservedRequest2() { return -1; }
    virtual int reservedRequest3() { return -1; }
    virtual void reservedNotification1() {}
    virtual void reservedNotification2() {}
    virtual void reservedNotification3() {}
};
