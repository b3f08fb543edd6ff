#pragma once

#include <string>

#include "IAudioOutputListener.h"
#include "IBluetoothListener.h"
#include "IMediaStatusListener.h"
#include "IMicrophoneListener.h"
#include "IPhoneStatusListener.h"
#include "ISessionListener.h"
#include "IVideoListener.h"
#include "MiravoExport.h"
#include "MiravoTypes.h"

namespace libmiravo {

class ILinuxAccessoryTransport;

// The library's one entry point: IMiravo::instance() is the process-wide object. The slot
// order is the host's ABI: add nothing, reorder nothing. The instance lives until the process
// ends, hence no destructor slot.
//
// The process may end at any moment (a return from main, exit()) without stop(): the
// library's exit handler ends a running connection and waits for it, at most 3 s, then ends
// the library's threads; no state notification is delivered from then on. It runs before the
// static objects made before the first instance() call or before the last registration call
// are destroyed: the listeners and the transport must be such objects, or never freed.
// OpenSSL is set up by the first instance() call, without its exit cleanup where the
// OpenSSL version allows; a host that sets OpenSSL up itself may do so before or after.
//
// Every operation may be called from any host thread, and from inside a listener call.
// Listener and transport pointers are borrowed: the host keeps the objects alive while the
// library may use them, and the library never deletes them. Listeners registered during a
// connection take effect at the next one, apart from the session listener's state calls.
class MIRAVO_EXPORT IMiravo {
public:
    static IMiravo* instance();

    virtual void setSessionListeners(ISessionListener* session, IPhoneStatusListener* phone,
                                     IMediaStatusListener* media) = 0;
    virtual void setMediaListeners(IAudioOutputListener* audio, IMicrophoneListener* microphone,
                                   IVideoListener* video, IBluetoothListener* bluetooth) = 0;
    // The host's Bluetooth RFCOMM stream for the wireless setup; `spare` is kept, never used.
    virtual void setAccessoryTransport(ILinuxAccessoryTransport* transport, void* spare) = 0;
    // Loads the configuration files and starts the Wi-Fi accessory server; true. A second call
    // reloads the configuration only.
    virtual bool init(const std::string& defaultsPath, const std::string& userPath) = 0;
    // Starts projection: the state goes to Connecting, then Connected at the first video frame.
    // Waits (at most 5 s) for a previous connection still being torn down.
    virtual void start(ConnectType type) = 0;
    // Ends the connection; returns without waiting for the teardown (state Disconnect then).
    virtual void stop() = 0;
    // stop() on the library's notifier thread; returns at once.
    virtual void stopAsync() = 0;
    virtual ConnectType getConnectType() = 0;
    virtual State getState() = 0;
    // A connection run is in progress (from start until its Disconnect).
    virtual bool isRunning() = 0;
    virtual void sendBluetoothAuthData(const std::string& data) = 0;
    // A touch in panel coordinates; taken only while the library does not read the panel itself.
    virtual void sendTouchEvent(unsigned int x, unsigned int y, TouchAction action) = 0;
    virtual void sendMediaEvent(MediaAction action) = 0;
    virtual void sendKnobEvent(KnobAction action, unsigned int delta) = 0;
    // Host keys 0 home, 1 back, 2 call, 3 end call, 4 search, 5 voice assistant, 6 media,
    // 7 navigation, 8 telephone; any other value is sent as a protocol key code.
    virtual void sendKeyEvent(unsigned int key, bool down) = 0;
    virtual void setNightMode(bool night) = 0;
    // The projected screen is shown (screenIn) or given back (screenOut).
    virtual void screenIn() = 0;
    virtual void screenOut() = 0;
    virtual void audioIn() = 0;
    virtual void audioOut() = 0;

protected:
    ~IMiravo() = default;
};

}  // namespace libmiravo
