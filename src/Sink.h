#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MiravoSettings.h"
#include "Mutex.h"
#include "PreparedLink.h"
#include "ServicePlan.h"

class Transport;
class VeskReceiver;

namespace libmiravo {

class IAccessoryCommunication;
class IAudioOutputListener;
class IBluetoothListener;
class IMediaStatusListener;
class IMicrophoneListener;
class IPhoneStatusListener;
class ISessionListener;
class IVideoListener;
class LinuxBluetoothEndpoint;
class LinuxController;
class LinuxInputSource;
class LinuxMediaPlaybackStatusEndpoint;
class LinuxNavigationStatusEndpoint;
class LinuxPhoneStatusEndpoint;
class LinuxSensorSource;
class LinuxWifiProjectionEndpoint;

// What a connection is built with: the host's listeners (borrowed; any may be null), the
// accessory the link runs over, and the hooks back into the public object.
struct SinkContext {
    ISessionListener* session = nullptr;
    IPhoneStatusListener* phone = nullptr;
    IMediaStatusListener* media = nullptr;
    IAudioOutputListener* audio = nullptr;
    IMicrophoneListener* microphone = nullptr;
    IVideoListener* video = nullptr;
    IBluetoothListener* bluetooth = nullptr;
    IAccessoryCommunication* accessory = nullptr;  // Not owned; outlives the connection.
    std::function<void()> stop;                    // Bye-bye or unrecoverable error.
    std::function<void()> firstFrame;              // A video frame was acknowledged.
    std::function<void()> teardownBegins;          // First thing of every teardown.
};

// Everything one phone connection needs: the receiver with its controller, one adapter per
// service, the transport over the accessory. One Sink serves every connection in turn.
//
// Threads: init and run (with its teardown) on the run-loop thread, under mLock.
// triggerShutdown from any thread. The forwarders from host threads, the touch reader and the
// timer thread: each copies its adapter under mAdapterLock and calls it outside any lock;
// teardown takes each adapter out under mAdapterLock before shutting it down, so an adapter
// is never used by a forwarder after its shutdown began, and is freed by whichever holder
// lets go last. mAdapterLock is never held while anything blocks or calls out.
class Sink {
public:
    Sink();
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Builds the connection with one settings snapshot; false (after tearing down what was
    // built) when the credentials, the receiver or any adapter failed. `link` is what was
    // prepared before the phone connected; without one, it is prepared here.
    bool init(const SinkContext& context, std::unique_ptr<PreparedLink> link = nullptr);
    // TEMPORARY until the builder takes the run's settings: `settings` is not used yet.
    bool init(const SinkContext& context, std::unique_ptr<PreparedLink> link,
              const MiravoSettings& settings) {
        (void)settings;
        return init(context, std::move(link));
    }
    // Runs the link until it ends, then tears down.
    void run();
    // Releases everything in the fixed order; a second call only traces.
    void shutdown();
    // Graceful stop of a running link; a link not yet started will not start until rearm().
    void triggerShutdown();
    // Lets the next run start its link; called when a connection run begins.
    void rearm();
    bool isRunning() const { return mRunning.load(); }

    // The credentials named by the settings, read now (empty when unreadable).
    std::string getPrivateKey() const;
    std::string getClientCert() const;
    std::string getRootCert() const;
    std::string getId() const { return "8d11fb57-c7cb-44c6-8599-19d763969437"; }
    bool createDisplay() { return true; }
    void teardownDisplay() {}

    // Forwarders: nothing when the adapter is absent.
    void setVideoFocus(int mode, bool flag);
    void setAudioFocus(int state, bool flag);
    void setNightMode(bool night);
    void setGear(int gear);
    void sendKeyEvent(unsigned int code, bool down);
    void sendTouchScreenEvent(unsigned int x, unsigned int y, int action);
    void sendRotateEvent(int delta);
    void sendBluetoothAuthData(const std::string& data);

    // For tests: whether anything of a connection is held.
    bool empty() const;
    // The receiver of the current connection; null when none.
    std::shared_ptr<VeskReceiver> receiver() const;

private:
    struct Adapters;  // Every adapter of one connection, one field each.

    bool initLocked(const SinkContext& context, const MiravoSettings& settings,
                    std::unique_ptr<PreparedLink> link);
    void shutdownLocked();
    // Stores `adapter` (and `receiver`, when given) under mAdapterLock.
    template <typename Adapter>
    void publish(std::shared_ptr<Adapter>& field, std::shared_ptr<Adapter> adapter,
                 std::shared_ptr<VeskReceiver> receiver = nullptr);
    // Empties the field, then waits until no forwarder is inside any adapter.
    template <typename Adapter>
    std::shared_ptr<Adapter> take(std::shared_ptr<Adapter>& field);
    // call(adapter) outside the lock when the adapter exists.
    template <typename Adapter, typename Call>
    void forward(std::shared_ptr<Adapter>& field, Call call);

    std::atomic<bool> mRunning{false};  // run() executes.
    Mutex mLock;                        // Held by init and shutdown (the whole teardown).
    SinkContext mContext;               // Guarded by mLock. What the last init was given.

    mutable std::mutex mAdapterLock;      // Guards the fields below; held only to copy or swap.
    std::unique_ptr<Adapters> mAdapters;  // Never null.
    std::shared_ptr<VeskReceiver> mReceiver;
    std::shared_ptr<Transport> mTransport;  // A PipeTransport.
    bool mStopRequested = false;            // triggerShutdown came before the link started.
    int mInFlight = 0;                      // Forwarders inside an adapter.
    std::condition_variable mIdle;          // Signalled when mInFlight drops to 0.
};

}  // namespace libmiravo
