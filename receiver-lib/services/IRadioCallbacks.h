#pragma once

#include "RadioStructs.h"

namespace vesk {
class RadioSourceRequest;
}

// Host handler of the radio channel; every call runs on the transport reader thread. The host
// answers a request, during the call or later, through the matching RadioEndpoint sender.
// Request callbacks return a vesk::MessageStatus value, which becomes the routing result
// (-253 and -7 make the router reply with an error message). -251 is reserved for the link:
// it is reported as -7.
class IRadioCallbacks {
public:
    virtual ~IRadioCallbacks() = default;
    // The phone opened the radio channel; fill `state` (its lists start empty).
    virtual void getRadioStateCallback(RadioStateStruct* state) = 0;
    virtual int tuneToStationCallback(int radioId, int channel, int subchannel) = 0;
    virtual int stepChannelCallback(int radioId, bool flag2, bool flag3) = 0;
    virtual int seekStationCallback(int radioId, bool flag2, bool flag3) = 0;
    virtual int scanStationsCallback(int radioId, bool flag2, bool flag3, bool flag4) = 0;
    virtual int cancelRadioOperationsCallback(int radioId) = 0;
    virtual int configureChannelSpacingCallback(int radioId, int channelSpacing) = 0;
    virtual int muteRadioCallback(int radioId, bool mute) = 0;
    virtual int selectActiveRadioCallback(int radioId) = 0;
    virtual int getTrafficUpdateCallback(int radioId) = 0;
    virtual int getProgramListCallback(int radioId) = 0;
    // `request` lives only during the call.
    virtual int radioSourceCallback(const vesk::RadioSourceRequest& request) = 0;
};
