#include "LinuxController.h"

#include <utility>

#include "ISessionListener.h"
#include "MiravoConfigImpl.h"
#include "Transport.h"
#include "VeskLog.h"
#include "VeskReceiver.h"

namespace libmiravo {

LinuxController::LinuxController(std::shared_ptr<VeskReceiver> receiver, MiravoConfigImpl& config,
                                 ISessionListener* listener, StopHook stop)
    : mConfig(config),
      mListener(listener),
      mStop(std::move(stop)),
      mReceiver(std::move(receiver)) {}

bool LinuxController::init() {
    const std::shared_ptr<LinuxController> self = weak_from_this().lock();
    const std::shared_ptr<VeskReceiver> r = receiver();
    return self != nullptr && r != nullptr && r->init(self);
}

void LinuxController::setTransport(std::shared_ptr<Transport> transport) {
    std::lock_guard<std::mutex> hold(mLock);
    mTransport = std::move(transport);
}

std::shared_ptr<VeskReceiver> LinuxController::receiver() {
    std::lock_guard<std::mutex> hold(mLock);
    return mReceiver;
}

void LinuxController::serviceDiscoveryRequestCallback(const std::string&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      const std::string& deviceName,
                                                      const std::string&) {
    VESK_LOG_REPEATABLE("MV service discovery request callback, device name %s",
                        VeskUtil::EscapeForLog(deviceName).c_str());
}

void LinuxController::unrecoverableErrorCallback(vesk::MessageStatus) {
    std::shared_ptr<Transport> transport;
    {
        // The lock ends with this block. The stop hook leaves this class and may come back into a
        // method that takes mLock, which is not recursive and would deadlock.
        std::lock_guard<std::mutex> hold(mLock);
        transport = mTransport;
    }
    // Null before setTransport and after shutdown; the stop hook is then not called either.
    if (!transport) {
        veskLog("Unrecoverable error without a running link, ignored");
        return;
    }
    veskLog("Encountered unrecoverable error. Shutting down.");
    transport->requestStop();
    if (mStop) mStop();
}

void LinuxController::navigationFocusCallback(vesk::NavFocusType type) {
    if (const std::shared_ptr<VeskReceiver> r = receiver())
        r->controller().setNavigationFocus(type);
    VESK_LOG_REPEATABLE("navigation focus = %d", static_cast<int>(type));
}

void LinuxController::byeByeRequestCallback(vesk::ByeByeReason reason) {
    // A host learns of the phone's bye-bye only from this line: the first of a connection is
    // written whatever earlier connections left out.
    if (!mByeByeLogged.exchange(true)) {
        veskLog("bye bye request %d", static_cast<int>(reason));
    } else {
        VESK_LOG_REPEATABLE("bye bye request %d", static_cast<int>(reason));
    }
    const std::shared_ptr<VeskReceiver> r = receiver();
    if (!r) return;
    r->controller().sendByeByeResponse();
    if (mStop) mStop();
}

void LinuxController::byeByeResponseCallback() {
    VESK_LOG_REPEATABLE("bye bye response callback");
}

void LinuxController::voiceSessionNotificationCallback(vesk::VoiceSessionStatus status) {
    VESK_LOG_REPEATABLE("Voice session notification, status[%d], callback[%p]",
                        static_cast<int>(status), static_cast<void*>(mListener));
    const uint8_t value = static_cast<uint8_t>(status);
    mConfig.setVoiceSessionStatus(value);
    if (mListener != nullptr) mListener->onVoiceSession(value);
}

void LinuxController::audioFocusRequestCallback(vesk::AudioFocusRequestType request) {
    VESK_LOG_REPEATABLE("audio focus request callback %d", static_cast<int>(request));
    switch (request) {
        case vesk::AUDIO_FOCUS_GAIN:
            setAudioFocus(vesk::AUDIO_FOCUS_STATE_GAIN, false);
            break;
        case vesk::AUDIO_FOCUS_GAIN_TRANSIENT:
        case vesk::AUDIO_FOCUS_GAIN_TRANSIENT_MAY_DUCK:
            setAudioFocus(vesk::AUDIO_FOCUS_STATE_GAIN_TRANSIENT, false);
            break;
        case vesk::AUDIO_FOCUS_RELEASE:
            setAudioFocus(vesk::AUDIO_FOCUS_STATE_LOSS, false);
            break;
        default:
            VESK_LOG_REPEATABLE("Unknown audio focus request type. Ignoring.");
            break;
    }
    if (mListener != nullptr) mListener->onAudioFocusRequest(static_cast<uint8_t>(request));
}

void LinuxController::batteryStatusNotificationCallback(int level, int timeRemaining,
                                                        bool critical) {
    VESK_LOG_REPEATABLE("battery status notify, level[%d], timeRemaining[%d], critical[%d]", level,
                        timeRemaining, critical ? 1 : 0);
}

void LinuxController::setAudioFocus(int state, bool unsolicited) {
    // Compare and send under one lock, so two threads never send the same state twice or
    // leave the phone with another state than the one recorded.
    std::lock_guard<std::mutex> hold(mLock);
    if (!mReceiver) return;
    VESK_LOG_REPEATABLE("mv controller set audio focus %d -> %d, %d", mAudioFocus, state,
                        unsolicited ? 1 : 0);
    if (state == mAudioFocus) return;
    if (!vesk::AudioFocusStateType_IsValid(state)) {
        VESK_LOG_REPEATABLE("mv controller audio focus state %d is not a focus state, not sent",
                            state);
        return;
    }
    mAudioFocus = state;
    mReceiver->controller().setAudioFocus(static_cast<vesk::AudioFocusStateType>(state),
                                          unsolicited);
}

void LinuxController::shutdown() {
    if (mListener != nullptr) mListener->onVoiceSession(vesk::VOICE_SESSION_END);
    // The next connection's guidance stream must not start out as voice.
    mConfig.setVoiceSessionStatus(vesk::VOICE_SESSION_END);
    std::lock_guard<std::mutex> hold(mLock);
    mReceiver.reset();
    mTransport.reset();
}

}  // namespace libmiravo
