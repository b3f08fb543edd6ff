#pragma once

namespace vesk {
class VeskVerificationAudioFocus;
class VeskVerificationDisplayInformationRequest;
class VeskVerificationInjectInput;
class VeskVerificationScreenCaptureRequest;
class VeskVerificationSetSensor;
class VeskVerificationVideoFocus;
}  // namespace vesk

// Host handler of the verification extension's commands; every call runs on the transport
// reader thread with a command that lives only during the call. Each returns a
// vesk::MessageStatus value, the message's routing result (-253 and -7 make the router reply
// with an error message). -251 is reserved for the link: it is reported as -7.
class IVeskVerificationCallbacks {
public:
    virtual ~IVeskVerificationCallbacks() = default;
    virtual int onSetSensor(const vesk::VeskVerificationSetSensor& command) = 0;
    virtual int onVideoFocus(const vesk::VeskVerificationVideoFocus& command) = 0;
    virtual int onInjectInput(const vesk::VeskVerificationInjectInput& command) = 0;
    virtual int onScreenCaptureRequest(
        const vesk::VeskVerificationScreenCaptureRequest& command) = 0;
    virtual int onDisplayInformationRequest(
        const vesk::VeskVerificationDisplayInformationRequest& command) = 0;
    virtual int onAudioFocus(const vesk::VeskVerificationAudioFocus& command) = 0;
};
