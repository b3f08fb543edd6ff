#include "VeskVerificationVendorExtensionCallbackRouter.h"

#include <cstddef>
#include <utility>

#include "CallbackStatus.h"
#include "ProtoParse.h"
#include "VeskLog.h"
#include "protos.pb.h"
#include "verification.pb.h"

namespace {

// Parses the command body as the handler's message and calls the handler. `line` names the
// caller's line in the parse-failure log line.
template <typename Command>
int runCommand(IVeskVerificationCallbacks& callbacks,
               int (IVeskVerificationCallbacks::*handler)(const Command&), const uint8_t* body,
               size_t length, int line) {
    // The message type is deduced from the handler's parameter, so a switch row cannot pair a
    // handler with the wrong message.
    Command command;
    if (!parseBytes(body, length, &command, __FILE__, line)) {
        return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
    return callbackStatus((callbacks.*handler)(command));
}

}  // namespace

VeskVerificationVendorExtensionCallbackRouter::VeskVerificationVendorExtensionCallbackRouter(
    std::shared_ptr<IVeskVerificationCallbacks> callbacks)
    : mCallbacks(std::move(callbacks)) {}

int VeskVerificationVendorExtensionCallbackRouter::dataAvailable(uint8_t* data, uint32_t length) {
    if (!mCallbacks) return vesk::STATUS_INTERNAL_ERROR;
    if (data == nullptr || length < 2) {
        VESK_LOG_REPEATABLE("Message size too small, len=%zu", static_cast<size_t>(length));
        return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
    const uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const uint8_t* body = data + 2;
    const size_t n = length - 2;
    IVeskVerificationCallbacks& cb = *mCallbacks;
    switch (id) {
        case vesk::VESK_VERIFICATION_SET_SENSOR:
            return runCommand(cb, &IVeskVerificationCallbacks::onSetSensor, body, n, __LINE__);
        case vesk::VESK_VERIFICATION_VIDEO_FOCUS:
            return runCommand(cb, &IVeskVerificationCallbacks::onVideoFocus, body, n, __LINE__);
        case vesk::VESK_VERIFICATION_AUDIO_FOCUS:
            return runCommand(cb, &IVeskVerificationCallbacks::onAudioFocus, body, n, __LINE__);
        case vesk::VESK_VERIFICATION_INJECT_INPUT:
            return runCommand(cb, &IVeskVerificationCallbacks::onInjectInput, body, n, __LINE__);
        case vesk::VESK_VERIFICATION_SCREEN_CAPTURE_REQUEST:
            return runCommand(cb, &IVeskVerificationCallbacks::onScreenCaptureRequest, body, n,
                              __LINE__);
        case vesk::VESK_VERIFICATION_DISPLAY_INFORMATION_REQUEST:
            return runCommand(cb, &IVeskVerificationCallbacks::onDisplayInformationRequest, body, n,
                              __LINE__);
        default:
            return vesk::STATUS_UNEXPECTED_MESSAGE;  // Unhandled or unknown; not logged.
    }
}
