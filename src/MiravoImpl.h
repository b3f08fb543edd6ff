#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "IMiravo.h"
#include "MiravoRunLoop.h"
#include "MiravoState.h"
#include "Mutex.h"
#include "Timers.h"

namespace libmiravo {

class IAccessoryCommunication;
class Sink;
struct SinkContext;
class TouchEventThread;

// The public object: listeners, the state machine, the run loop, the timers, the touch
// reader and the Sink.
//
// Threads of the integration layer, each with the one object that owns and joins it:
//
//   thread                 owner (joins)            started by                ended by
//   run loop               MiravoImpl               start                     the link's end, stop,
//                                                                             exit
//   state notifier         MiravoImpl               the first state change    ~MiravoImpl, exit
//   timer threads (5)      Timers                   their first start         ~Timers, exit
//   touch reader           TouchEventThread         screenIn, Connected       screenOut, shutdown,
//                                                                             teardown, device EOF,
//                                                                             exit
//   link reader, writer    Transport (Sink)         Sink::run                 stop, link failure
//   ping timer             PingService (receiver)   the link's first ping     teardown, first step
//   video work queue       LinuxVideoSink           the video adapter's init  teardown
//   underflow watches      LinuxAudioSink           each audio adapter's init teardown
//   microphone reader      LinuxAudioSource         the phone opening it      its close, teardown
//   microphone release     LinuxAudioSource         the first close with a    teardown
//                                                   release command
//   driving status         LinuxSensorSource        the sensor adapter's init teardown
//   accept thread          WifiAccessoryCommunication  init (startServer)     stopServer, exit
//   RFCOMM reader, resend  RfcommConnection         each run's accessory init the accessory's stop
//
// "exit": endForExit, the process's exit handler (the library's own object is never
// destroyed).
//
// Locks: mLock (start, shutdown, key/media/knob, accessory queries) and the Sink's lock
// (init, teardown) are never held together; no host listener is called with either held.
// mStateLock only guards the state and the posting of its notification.
class MiravoImpl final : public IMiravo, private IRunLoopOwner, private ITimersOwner {
public:
    // Accessory for a connect type; null for an unknown type.
    using AccessoryLookup = std::function<IAccessoryCommunication*(int type)>;

    // The library's object, made on first use and never destroyed; the first call also sets
    // OpenSSL up and registers the exit handler (endForExit).
    static MiravoImpl* instance();

    // The library's instance uses AccessoryCommFactory; tests give their own accessories.
    explicit MiravoImpl(AccessoryLookup lookup);
    // Stops a connection still running and joins every thread this object owns.
    ~MiravoImpl();
    MiravoImpl(const MiravoImpl&) = delete;
    MiravoImpl& operator=(const MiravoImpl&) = delete;

    // IMiravo.
    void setSessionListeners(ISessionListener* session, IPhoneStatusListener* phone,
                             IMediaStatusListener* media) override;
    void setMediaListeners(IAudioOutputListener* audio, IMicrophoneListener* microphone,
                           IVideoListener* video, IBluetoothListener* bluetooth) override;
    void setAccessoryTransport(ILinuxAccessoryTransport* transport, void* spare) override;
    bool init(const std::string& defaultsPath, const std::string& userPath) override;
    void start(ConnectType type) override;
    void stop() override;
    void stopAsync() override;
    ConnectType getConnectType() override;
    State getState() override;
    bool isRunning() override;
    void sendBluetoothAuthData(const std::string& data) override;
    void sendTouchEvent(unsigned int x, unsigned int y, TouchAction action) override;
    void sendMediaEvent(MediaAction action) override;
    void sendKnobEvent(KnobAction action, unsigned int delta) override;
    void sendKeyEvent(unsigned int key, bool down) override;
    void setNightMode(bool night) override;
    void screenIn() override;
    void screenOut() override;
    void audioIn() override;
    void audioOut() override;

    // The rest of the integration layer (the run loop and the timers among it).
    // Moves the state when the move is allowed (see stateMoveAllowed) and posts its
    // notification; from any thread, no lock held.
    void setState(State state) override;
    // Asks the running link to stop and the accessory to end its wait; does not wait.
    void shutdown() override;
    void setVideoFocus(int mode);
    void setAudioFocus(int state);
    void sendTouchEvent(unsigned int x, unsigned int y, TouchAction action,
                        bool fromDevice) override;
    bool isAccessoryRunning() override;
    // Destroys the Sink; refused while a connection runs.
    void releaseSink();
    void releaseAccessory() {}

    // The process-wide configuration's snapshot.
    MiravoSettings settings() const override;
    DebugMarkerSettings debugMarkerSettings() const override;
    IAccessoryCommunication* accessory() const override { return mAccessory.load(); }
    std::shared_ptr<Sink> sink() const override;
    ILinuxAccessoryTransport* connectTransport() const override;
    SinkContext sinkContext() override;
    Timers& timers() override { return *mTimers; }
    bool stopping() const override { return mStopping.load(); }
    void setStopping(bool stopping) override { mStopping.store(stopping); }
    // Waits until every state notification posted so far was delivered (tests).
    void drainNotifications() { mNotifier.drain(); }
    // At the process's exit: no more notifications or starts; stops the run and waits for
    // it up to `wait`, then stops the timers, the touch reader, the server and the notifier.
    // When the run is still going at the bound, returns leaving it as it is. Once only.
    void endForExit(std::chrono::milliseconds wait);

private:
    void notifyState(State state);
    // First step of a connection's teardown: no move to Connected after it, and the touch
    // reader stopped.
    void beginTeardown();
    // A previous run is still being taken down.
    bool stopInProgress() const;

    const AccessoryLookup mLookup;
    std::atomic<int> mConnectType{ConnectUsb};  // Set by an accepted start.
    std::mutex mConnectGate;                    // Taken by setState(Connected), beginTeardown.
    std::mutex mStateLock;                      // Guards mState and the order of notifications.
    State mState = State::Disconnect;           // Guarded by mStateLock.
    bool mTearingDown = false;                  // Guarded by mStateLock. Cleared at Connecting.
    std::atomic<bool> mScreenIn{false};         // Between screenIn and screenOut.
    std::atomic<bool> mAudioIn{false};          // Between audioIn and audioOut.
    std::atomic<bool> mStopping{false};         // shutdown came while the run loop ran.
    std::atomic<bool> mExiting{false};          // endForExit began.
    Mutex mLock;                                // See the class comment.
    bool mInitialised = false;                  // Guarded by mLock. Server and timer started.
    std::atomic<IAccessoryCommunication*> mAccessory{nullptr};  // Not owned; null before start.

    mutable std::mutex mSinkHolder;  // Guards mSink for copying; held only to copy or swap.
    std::shared_ptr<Sink> mSink;     // Shared with the run loop while a connection runs.

    std::atomic<ISessionListener*> mSessionListener{nullptr};  // Borrowed, like all below.
    std::atomic<IPhoneStatusListener*> mPhoneListener{nullptr};
    std::atomic<IMediaStatusListener*> mMediaListener{nullptr};
    std::atomic<IAudioOutputListener*> mAudioListener{nullptr};
    std::atomic<IMicrophoneListener*> mMicrophoneListener{nullptr};
    std::atomic<IVideoListener*> mVideoListener{nullptr};
    std::atomic<IBluetoothListener*> mBluetoothListener{nullptr};
    std::atomic<ILinuxAccessoryTransport*> mTransport{nullptr};
    std::atomic<void*> mSpare{nullptr};  // Kept, never used.

    // Threads: destroyed in reverse order, so the notifier (declared first) goes last.
    OrderedNotifier mNotifier;                 // State notifications and stopAsync.
    std::atomic<bool> mStopPosted{false};      // A stopAsync stop waits in mNotifier.
    std::unique_ptr<Timers> mTimers;           // Owned; handlers call back into this object.
    std::unique_ptr<TouchEventThread> mTouch;  // Owned.
    std::unique_ptr<MiravoRunLoop> mRunLoop;   // Owned.
};

}  // namespace libmiravo
