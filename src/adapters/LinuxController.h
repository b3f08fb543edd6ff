#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IControllerCallbacks.h"
#include "ServiceAdapter.h"

class Transport;
class VeskReceiver;

namespace libmiravo {

class ISessionListener;
class MiravoConfigImpl;

// The control channel's side in the head unit: answers focus and bye-bye requests, passes
// focus and voice-session events to the host's session listener, keeps the audio focus
// state last sent, and ends the connection on an unrecoverable error or a bye-bye.
//
// The callbacks run on the link's reader thread (an unrecoverable error also on the writer
// and ping timer threads); setAudioFocus also on host threads; shutdown on the run-loop
// thread after the link threads ended. No lock is held while the listener or the stop
// hook runs.
class LinuxController : public IControllerCallbacks,
                        public ServiceAdapter,
                        public std::enable_shared_from_this<LinuxController> {
public:
    // The public interface's stop; called on the reader thread.
    using StopHook = std::function<void()>;

    // `config` (which outlives the adapter) keeps the voice-session status.
    LinuxController(std::shared_ptr<VeskReceiver> receiver, MiravoConfigImpl& config,
                    ISessionListener* listener, StopHook stop);
    ~LinuxController() override = default;

    LinuxController(const LinuxController&) = delete;
    LinuxController& operator=(const LinuxController&) = delete;

    // The link's transport, once it exists; asked for a graceful stop on an
    // unrecoverable error.
    void setTransport(std::shared_ptr<Transport> transport);

    void serviceDiscoveryRequestCallback(const std::string& string1, const std::string& string2,
                                         const std::string& string3, const std::string& string4,
                                         const std::string& deviceName,
                                         const std::string& phoneString1) override;
    void unrecoverableErrorCallback(vesk::MessageStatus status) override;
    void pingRequestCallback(int64_t) override {}
    void navigationFocusCallback(vesk::NavFocusType type) override;
    void byeByeRequestCallback(vesk::ByeByeReason reason) override;
    void byeByeResponseCallback() override;
    void voiceSessionNotificationCallback(vesk::VoiceSessionStatus status) override;
    void audioFocusRequestCallback(vesk::AudioFocusRequestType request) override;
    void carConnectedDevicesRequestCallback() override {}
    void userSwitchRequestCallback(const ConnectedDeviceStruct&) override {}
    void batteryStatusNotificationCallback(int level, int timeRemaining, bool critical) override;
    void highLatencyCallback(std::vector<int>) override {}
    void normalLatencyCallback(std::vector<int>) override {}

    // Hands itself to the receiver as its control-channel callbacks; the receiver's verdict.
    // Only for an adapter held by a shared_ptr.
    bool init() override;
    // Sends the audio focus state unless it is the one last sent; nothing after shutdown.
    void setAudioFocus(int state, bool unsolicited);
    // Tells the host the voice session ended, resets the configuration's voice-session
    // status to end, and lets go of the receiver and the transport.
    void shutdown() override;
    const char* name() const override { return "controller"; }

private:
    std::shared_ptr<VeskReceiver> receiver();

    MiravoConfigImpl& mConfig;                // Where the voice-session status is kept.
    ISessionListener* const mListener;        // Not owned; may be null.
    const StopHook mStop;                     // May be empty.
    std::mutex mLock;                         // Guards the three fields below; held only briefly.
    std::shared_ptr<VeskReceiver> mReceiver;  // Shared; null after shutdown.
    std::shared_ptr<Transport> mTransport;    // Shared; null until set and after shutdown.
    int mAudioFocus = -1;                     // vesk::AudioFocusStateType last sent; -1 none.
    std::atomic<bool> mByeByeLogged{false};   // A bye-bye request was logged unlimited.
};

}  // namespace libmiravo
