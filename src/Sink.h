#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
class LinuxController;
class MiravoConfigImpl;
class ServiceAdapter;

// What a connection is built with: the host's listeners (borrowed; any may be null), the
// accessory the link runs over, the configuration and the hooks back into the public object.
struct SinkContext {
    ISessionListener* session = nullptr;
    IPhoneStatusListener* phone = nullptr;
    IMediaStatusListener* media = nullptr;
    IAudioOutputListener* audio = nullptr;
    IMicrophoneListener* microphone = nullptr;
    IVideoListener* video = nullptr;
    IBluetoothListener* bluetooth = nullptr;
    IAccessoryCommunication* accessory = nullptr;  // Not owned; outlives the connection.
    // Not owned; outlives the connection. The values a running connection reads or writes
    // back (chosen video, voice-session status); the rest comes as the settings snapshot.
    MiravoConfigImpl* config = nullptr;
    std::function<void()> stop;            // Bye-bye or unrecoverable error.
    std::function<void()> firstFrame;      // A video frame was acknowledged.
    std::function<void()> teardownBegins;  // First thing of every teardown.
};

// Everything one phone connection needs: the receiver with its controller, one adapter per
// planned service, the transport over the accessory. One Sink serves every connection in turn.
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
    bool init(const SinkContext& context, std::unique_ptr<PreparedLink> link,
              const MiravoSettings& settings);
    // Runs the link until it ends, then tears down.
    void run();
    // Releases everything in the fixed order; a second call only traces.
    void shutdown();
    // Graceful stop of a running link; a link not yet started will not start until rearm().
    void triggerShutdown();
    // Lets the next run start its link; called when a connection run begins.
    void rearm();
    bool isRunning() const { return mRunning.load(); }

    // The certificates named by the last init's settings, read now (empty when unreadable).
    // The private key is read only into the TLS wrapper (PreparedLink).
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
    // For tests: the services the last teardown shut down, in order, by name.
    std::vector<std::string> teardownTrace() const;

private:
    struct Forwarded;  // The adapters the forwarders reach, one field each.
    // One adapter of the connection.
    struct Service {
        ServiceType type;
        std::shared_ptr<ServiceAdapter> adapter;
    };
    struct CredentialFiles {
        std::string clientCert;
        std::string rootCert;
    };

    bool initLocked(const SinkContext& context, const MiravoSettings& settings,
                    std::unique_ptr<PreparedLink> link);
    // The receiver (TLS as prepared, the ping service) and the controller with the identity
    // and session settings; null when any of it failed.
    std::shared_ptr<LinuxController> buildLink(const SinkContext& context,
                                               const MiravoSettings& settings,
                                               std::unique_ptr<PreparedLink> link);
    // The adapter of one planned service, built and published, not yet initialised; null for
    // the controller, which is part of the link.
    std::shared_ptr<ServiceAdapter> buildService(const PlannedService& service,
                                                 const SinkContext& context,
                                                 const MiravoSettings& settings,
                                                 const std::shared_ptr<VeskReceiver>& receiver);
    void shutdownLocked();
    // Puts `adapter` into mServices at its teardown place (and into `typed`, when given),
    // under mAdapterLock.
    template <typename Adapter>
    std::shared_ptr<ServiceAdapter> publish(ServiceType type, std::shared_ptr<Adapter> adapter,
                                            std::shared_ptr<Adapter>* typed = nullptr);
    // Takes the next adapter out when it is of `type`, then waits until no forwarder is
    // inside any adapter; null when the next is of another type.
    std::shared_ptr<ServiceAdapter> takeNext(ServiceType type);
    // call(adapter) outside the lock when the adapter exists.
    template <typename Adapter, typename Call>
    void forward(std::shared_ptr<Adapter>& field, Call call);
    std::string readCredential(const char* what, std::string CredentialFiles::*file) const;

    std::atomic<bool> mRunning{false};  // run() executes.
    Mutex mLock;                        // Held by init and shutdown (the whole teardown).
    SinkContext mContext;               // Guarded by mLock. What the last init was given.

    mutable std::mutex mAdapterLock;        // Guards the fields below; held only to copy or swap.
    std::vector<Service> mServices;         // Every adapter, in teardown order.
    std::unique_ptr<Forwarded> mForwarded;  // Never null; each of them is in mServices too.
    std::shared_ptr<VeskReceiver> mReceiver;
    std::shared_ptr<Transport> mTransport;    // A PipeTransport.
    bool mStopRequested = false;              // triggerShutdown came before the link started.
    int mInFlight = 0;                        // Forwarders inside an adapter.
    std::condition_variable mIdle;            // Signalled when mInFlight drops to 0.
    CredentialFiles mCredentialFiles;         // Named by the last init's settings.
    std::vector<std::string> mTeardownTrace;  // What the last teardown shut down.
};

}  // namespace libmiravo
