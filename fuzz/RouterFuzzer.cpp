// The real MessageRouter and Controller (with every endpoint built so far) fed arbitrary
// messages on arbitrary channels, channel-control frames included, over a recording
// channel manager.
//
// Input: a mode byte, then records [op][channel][length u16][length bytes]:
//   op % 5 = 0  routeMessage, the window behind a 4-byte header (an unfragmented frame)
//            1  routeMessage, the window over the whole buffer (a joined message)
//            2  routeChannelControlMsg with the bytes as the frame's payload
//            3  one ping heartbeat
//            4  a host call, picked by the first byte: on the controller, or (top bit
//               set) on a status endpoint with the following bytes as its arguments
// Mode bit 0: the controller runs a real SslWrapper with real client credentials (made
// once at start-up), so ENCAPSULATED_SSL bodies reach OpenSSL's handshake; otherwise the
// fuzz TLS stand-in, steered by the bodies. Bit 1 (stand-in only): the version exchange
// and handshake are done before the records, so the control handlers are reached at once.
// Bit 2: the service endpoints are registered.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AudioSink.h"
#include "AudioSource.h"
#include "AudioSourceCallbackDoubles.h"
#include "BluetoothEndpoint.h"
#include "Controller.h"
#include "FuzzSupport.h"
#include "FuzzTlsWrapper.h"
#include "IAudioSinkCallbacks.h"
#include "IBluetoothCallbacks.h"
#include "IControllerCallbacks.h"
#include "IInputSourceCallbacks.h"
#include "IWifiProjectionCallbacks.h"
#include "InputSource.h"
#include "MediaBrowserEndpoint.h"
#include "MediaPlaybackStatusEndpoint.h"
#include "MessageRouter.h"
#include "NavigationStatusEndpoint.h"
#include "NullControllerCallbacks.h"
#include "PhoneStatusEndpoint.h"
#include "PingService.h"
#include "RecordingChannelManager.h"
#include "SensorSource.h"
#include "SslWrapper.h"
#include "TestCerts.h"
#include "VideoSink.h"
#include "VideoSinkCallbackDoubles.h"
#include "WifiProjectionEndpoint.h"
#include "protos.pb.h"

namespace {

enum ModeBits : uint8_t {
    kRealTls = 1,
    kAuthenticated = 2,
    kEndpoints = 4,
};

// Bounds the work of one run. A record can be as short as its 4-byte header, so a large input
// could otherwise hold a great many; whatever follows the last permitted record is ignored.
constexpr size_t kMaxRecords = 256;

// ------------------------------------------------------------------------------------
void touchWindow(const std::shared_ptr<IoBuffer>& buffer, const unsigned char* data,
                 unsigned int length) {
    // Must come before the range test, which dereferences the buffer.
    fuzz::check(buffer != nullptr, "media buffer missing");
    // Both ends are checked, and a frame that ends exactly at the end of the window is accepted.
    // The touch that follows uses the bytes themselves, so a bad range has to be caught here
    // first.
    fuzz::check(data >= buffer->begin() && data + length <= buffer->begin() + buffer->size(),
                "media bytes outside the message window");
    fuzz::touch(data, length);
}

// Overriding one dataAvailableCallback overload hides the others of that name, so the using
// declaration brings the interface's versions back into scope.
class TouchingVideoCallbacks : public NullVideoSinkCallbacks {
public:
    using IVideoSinkCallbacks::dataAvailableCallback;
    void dataAvailableCallback(int, uint64_t, const std::shared_ptr<IoBuffer>& buffer,
                               unsigned char* data, unsigned int length) override {
        touchWindow(buffer, data, length);
    }
    // Codec configuration arrives without its buffer, so there is no window to compare with and
    // the bytes are only touched.
    int codecConfigCallback(unsigned char* data, unsigned int length) override {
        fuzz::touch(data, length);
        return 0;
    }
};

// Takes either form of the data callback, because both are pure observers here: the buffer form
// can check the window, the byte form can only touch what it is given.
class NullAudioCallbacks : public IAudioSinkCallbacks {
public:
    void dataAvailableCallback(int, uint64_t, unsigned char* data, unsigned int length) override {
        fuzz::touch(data, length);
    }
    void dataAvailableCallback(int, uint64_t, const std::shared_ptr<IoBuffer>& buffer,
                               unsigned char* data, unsigned int length) override {
        touchWindow(buffer, data, length);
    }
    int codecConfigCallback(unsigned char* data, unsigned int length) override {
        fuzz::touch(data, length);
        return 0;
    }
    int setupCallback(int) override { return 0; }
    void playbackStartCallback(int) override {}
    void playbackStopCallback(int) override {}
};

class NullInputCallbacks : public IInputSourceCallbacks {
public:
    void onInputFeedback(const vesk::InputFeedback&) override {}
};

class NullBluetoothCallbacks : public IBluetoothCallbacks {
public:
    void onPairingRequest(const std::string&, int) override {}
    void onAuthenticationResult(int) override {}
};

class NullWifiCallbacks : public IWifiProjectionCallbacks {
public:
    // Fills the caller's struct in place with fixed values, so a credentials request always finds
    // something to answer with. The channel list is replaced, not appended to.
    void onWifiCredentialsRequest(CarWifiCredentialsStruct* credentials) override {
        credentials->ssid = "car";
        credentials->password = "secret";
        credentials->securityMode = 1;
        credentials->accessPointType = 1;
        credentials->channels = {1, 6, 11};
    }
};

// Status callbacks that read every record and array they are handed.
template <typename... Texts>
void touchTexts(const Texts&... texts) {
    (fuzz::touch(reinterpret_cast<const unsigned char*>(texts.data()),
           static_cast<unsigned int>(texts.size())),
     ...);
}

class NullNavigationCallbacks : public INavigationStatusCallbacks {
public:
    void navigationStatusCallback(int) override {}
    void navigationNextTurnCallback(const std::string& road, int, int, const std::string& image,
                                    int, int) override {
        touchTexts(road, image);
    }
    void navigationNextTurnDistanceCallback(
        int, int, int, vesk::NavigationNextTurnDistanceEvent_DistanceUnits unit) override {
        // Zero is tested on its own because IsValid alone would let it through if the enum has a
        // member with that value. The endpoint must therefore filter out missing or unknown units
        // before it calls back.
        fuzz::check(unit != 0 && vesk::NavigationNextTurnDistanceEvent_DistanceUnits_IsValid(unit),
                    "distance callback without a known unit");
    }
};

class NullPhoneStatusCallbacks : public IPhoneStatusCallbacks {
public:
    void phoneStatusCallback(const PhoneStatusStruct& status) override {
        // A null array is accepted only with a count of zero. The test has to precede the loop,
        // which indexes calls without looking at the pointer again.
        fuzz::check(status.numCalls >= 0 && (status.numCalls == 0 || status.calls != nullptr),
                    "phone status without its calls");
        for (int i = 0; i < status.numCalls; ++i) {
            const PhoneCallStruct& call = status.calls[i];
            touchTexts(call.number, call.id, call.numberType, call.thumbnail);
        }
    }
};

class NullMediaPlaybackCallbacks : public IMediaPlaybackStatusCallbacks {
public:
    void mediaPlaybackStatusCallback(const MediaPlaybackStatusStruct& status) override {
        fuzz::check(vesk::MediaPlaybackStatus_State_IsValid(status.state), "playback state");
    }
    void mediaPlaybackMetadataCallback(const MediaPlaybackMetadataStruct& m) override {
        touchTexts(m.text1, m.text2, m.text3, m.text4);
    }
};

class NullMediaBrowserCallbacks : public IMediaBrowserCallbacks {
public:
    // The count and the array come from the endpoint as a pair, so touching each entry's strings
    // shows that the count does not run past the records. The list and song callbacks below work
    // the same way.
    void mediaRootNodeCallback(const MediaRootNodeStruct& node) override {
        for (int i = 0; i < node.numSources; ++i) {
            touchTexts(node.sources[i].text1, node.sources[i].text2, node.sources[i].text3);
        }
    }
    void mediaSourceNodeCallback(const MediaSourceNodeStruct& node) override {
        for (int i = 0; i < node.numLists; ++i) {
            touchTexts(node.lists[i].text1, node.lists[i].text3, node.lists[i].text4);
        }
    }
    void mediaListNodeCallback(const MediaListNodeStruct& node) override {
        for (int i = 0; i < node.numSongs; ++i) {
            const MediaSongStruct& song = node.songs[i];
            touchTexts(song.text1, song.text2, song.text3, song.text4);
        }
    }
    void mediaSongNodeCallback(const MediaSongNodeStruct& node) override {
        touchTexts(node.song.text1, node.song.text2, node.text2);
    }
};

// The real ping service without its timer thread: heartbeats come from the input.
class StepPingService : public VeskService::IPingService {
public:
    StepPingService() : mReal(1000, 3000, 200, 5) {}

    void applyConnectionConfiguration(const vesk::ConnectionConfiguration& config) override {
        mReal.applyConnectionConfiguration(config);
    }
    vesk::ConnectionConfiguration getConnectionConfiguration() override {
        return mReal.getConnectionConfiguration();
    }
    void setControllerCallbacks(VeskService::IPingControllerCallbacks* callbacks) override {
        mReal.setControllerCallbacks(callbacks);
    }
    // Deliberately empty: starting the real service would bring in its timer thread, and
    // heartbeats would then depend on the clock instead of the input. The other overrides forward
    // to mReal, so its ping bookkeeping is still exercised.
    void start() override {}
    void shutdown() override { mReal.shutdown(); }
    bool pingResponseCallback(int64_t timestamp) override {
        return mReal.pingResponseCallback(timestamp);
    }

    // Not part of IPingService, which is why the fuzz entry point keeps a pointer of the concrete
    // type.
    void heartBeat() { mReal.heartBeat(); }

private:
    VeskService::PingService mReal;  // Never started.
};

// ------------------------------------------------------------------------------------

struct Endpoints {
    // Builds and configures every endpoint but registers none; registerAll does that separately,
    // so a run can have the objects without the router knowing them. The router pointer is stored
    // for later use, so the router has to outlive this struct.
    explicit Endpoints(MessageRouter* router)
        : input(1, router),
          bluetooth(2, router),
          wifi(3, router, "00:11:22:33:44:66"),
          sensors(router, 4, {1, 2, 10}, {1, 2}),
          video(5, router, true),
          audio(6, router),
          microphone(7, router),
          navigation(8, router, 1000, 0, 0, 0, vesk::NavigationStatusService::IMAGE),
          phoneStatus(9, router),
          mediaPlayback(10, router),
          mediaBrowser(11, router) {
        input.registerCallbacks(std::make_shared<NullInputCallbacks>());
        input.registerKeycodes({3, 4, 19, 20, 21, 22, 23, 84});
        input.registerTouchScreen(800, 480, vesk::CAPACITIVE, false);
        input.registerTouchPad(100, 50, true, 1, 2, false, true, 5);
        input.registerFeedbackEvents({vesk::FEEDBACK_SELECT, vesk::FEEDBACK_DRAG_END});

        bluetooth.registerCallbacks(std::make_shared<NullBluetoothCallbacks>());
        bluetooth.registerCarBluetoothAddress("00:11:22:33:44:55");
        bluetooth.registerPairingMethod(vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
        bluetooth.registerPairingMethod(vesk::BLUETOOTH_PAIRING_PIN);

        wifi.registerCallbacks(std::make_shared<NullWifiCallbacks>());

        for (int type = 1; type <= 24; ++type) {
            // The range may contain numbers that the enum lacks, and the check keeps those out of
            // the cast below.
            if (vesk::SensorType_IsValid(type)) {
                sensors.addSensor(static_cast<vesk::SensorType>(type));
            }
        }

        video.setCallbacks(std::make_shared<TouchingVideoCallbacks>());
        video.setMaxUnacked(4);
        video.addSupportedConfiguration(vesk::VIDEO_800x480, 60, 0, 0, 160, 160, 1, 10000,
                                        vesk::MEDIA_CODEC_VIDEO_H264_BP);
        video.addSupportedConfiguration(vesk::VIDEO_1280x720, 30, 8, 4, 240, 240, 2, 10000,
                                        vesk::MEDIA_CODEC_VIDEO_VP9);

        audio.setCodecType(vesk::MEDIA_CODEC_AUDIO_PCM);
        audio.setStreamType(vesk::AUDIO_STREAM_MEDIA);
        audio.addCallbacks(std::make_shared<NullAudioCallbacks>());
        // A second listener makes the sink deliver to more than one set of callbacks.
        audio.addCallbacks(std::make_shared<NullAudioCallbacks>());
        audio.addSupportedConfiguration(48000, 16, 2);
        audio.addSupportedConfiguration(16000, 16, 1);

        microphone.setCallbacks(std::make_shared<NullAudioSourceCallbacks>());
        microphone.setConfig(16000, 16, 1);

        navigation.setCallbacks(std::make_shared<NullNavigationCallbacks>());
        phoneStatus.setCallbacks(std::make_shared<NullPhoneStatusCallbacks>());
        mediaPlayback.setCallbacks(std::make_shared<NullMediaPlaybackCallbacks>());
        mediaBrowser.setCallbacks(std::make_shared<NullMediaBrowserCallbacks>());
    }

    // Expects the same router that the constructor was given. The router receives plain pointers
    // to the members, so this struct must not be moved or destroyed while messages are still being
    // routed.
    void registerAll(MessageRouter* router) {
        ProtocolEndpointBase* all[] = {&input,       &bluetooth,     &wifi,        &sensors,
                                       &video,       &audio,         &microphone,  &navigation,
                                       &phoneStatus, &mediaPlayback, &mediaBrowser};
        for (ProtocolEndpointBase* endpoint : all) router->registerService(endpoint);
    }

    InputSource input;
    BluetoothEndpoint bluetooth;
    WifiProjectionEndpoint wifi;
    SensorSource sensors;
    VideoSink video;
    AudioSink audio;
    AudioSource microphone;
    NavigationStatusEndpoint navigation;
    PhoneStatusEndpoint phoneStatus;
    MediaPlaybackStatusEndpoint mediaPlayback;
    MediaBrowserEndpoint mediaBrowser;
};

// Null until the initialiser has run, and read only when the mode selects real TLS.
const TestCertSet* gCerts = nullptr;  // Made once in LLVMFuzzerInitialize.

// The offset decides how much room lies in front of the message: 4 stands for a frame whose header
// is still in the buffer, 0 for a joined message without one. Callers ignore the status, since a
// refusal is a normal outcome for arbitrary bytes.
int routeBytes(MessageRouter* router, uint8_t channel, const uint8_t* bytes, size_t length,
               size_t offset) {
    std::shared_ptr<IoBuffer> message = fuzz::bufferOf(bytes, length, offset);
    return router->routeMessage(channel, message);
}

// A status endpoint's sender with hostile arguments: `bytes` after the pick byte give the
// action or number (4 bytes) and then the text.
void statusCall(Endpoints* endpoints, uint8_t pick, const uint8_t* bytes, size_t length) {
    uint32_t value = 0;
    // Collects up to four bytes, most significant first. A shorter input simply gives a smaller
    // number: bytes 01 02 alone make 258, and no bytes make 0.
    for (size_t i = 0; i < 4 && i < length; ++i) value = (value << 8) | bytes[i];
    const std::string text =
        length > 4 ? std::string(reinterpret_cast<const char*>(bytes) + 4, length - 4) : "";
    int status = 0;
    // The pick still carries its top bit, which shifts the choice: 0x80 is 128 and selects case 2,
    // 0x82 selects case 4 and 0x84 selects case 0.
    switch (pick % 6) {
        case 0:
            // Taking substr(0, 1) of an empty text is valid and gives an empty string, so short
            // inputs need no special case.
            status = endpoints->phoneStatus.reportAction(text, text.substr(0, 1), value);
            break;
        case 1:
            status = endpoints->mediaPlayback.reportAction(value);
            break;
        case 2:
            status = endpoints->mediaBrowser.mediaGetNode(text, value, value & 1);
            break;
        case 3:
            status = endpoints->mediaBrowser.reportAction(text, value);
            break;
        case 4:
            status = endpoints->navigation.start();
            break;
        default:
            status = endpoints->navigation.stop();
            break;
    }
    fuzz::check(status == 0 || status == vesk::STATUS_INVALID_INPUT ||
                    status == vesk::STATUS_INVALID_CHANNEL,
                "status sender result");
    // Values from 0 to 7 must never be refused as invalid input. With value 3,
    // STATUS_INVALID_CHANNEL still passes but STATUS_INVALID_INPUT fails; from 8 upwards either is
    // accepted. The rule also covers the navigation calls, which take no value.
    fuzz::check(status != vesk::STATUS_INVALID_INPUT || value > 7, "valid action refused");
}

// Bytes 84 00 00 00 02 61 show the path: the top bit sends them to statusCall with the pick
// removed, the next four give value 2, the rest gives the text "a", and 0x84 % 6 = 0 reports a
// phone action.
void hostCall(Controller* controller, Endpoints* endpoints, const uint8_t* bytes, size_t length) {
    const uint8_t pick = length > 0 ? bytes[0] : 0;
    // The signed cast lets one byte reach negative arguments: FF becomes -1. A missing byte gives
    // 0.
    const int value = length > 1 ? static_cast<int8_t>(bytes[1]) : 0;
    if ((pick & 0x80) != 0) {
        // With only the pick byte present, the pointer stays where it is and the length becomes 0,
        // so statusCall reads nothing.
        statusCall(endpoints, pick, length > 1 ? bytes + 1 : bytes, length > 1 ? length - 1 : 0);
        return;
    }
    switch (pick % 6) {
        case 0:
            // The cast is unfiltered, here and in the cases below, so the controller also receives
            // numbers that its enums do not name.
            controller->setNavigationFocus(static_cast<vesk::NavFocusType>(value));
            break;
        case 1:
            controller->setAudioFocus(static_cast<vesk::AudioFocusStateType>(value), value & 1);
            break;
        case 2:
            controller->sendByeByeRequest(static_cast<vesk::ByeByeReason>(value));
            break;
        case 3:
            controller->sendUserSwitchResponse(static_cast<vesk::UserSwitchStatus>(value),
                                               ConnectedDeviceStruct{"phone", value});
            break;
        case 4:
            // The two flags come from different bits, so all four combinations can occur: value 2
            // gives false and true, value 3 gives true for both.
            controller->sendCarConnectedDevices({{"a", 1}, {"b", value}}, value & 1, value & 2);
            break;
        default:
            controller->sendPingRequest(value, value & 1);
            break;
    }
}

}  // namespace

// libFuzzer calls this once before the first input, which keeps certificate creation out of the
// individual runs. Only the address is kept, so the set must live as long as the process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    gCerts = &testCerts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Returning -1 tells libFuzzer not to add the input to its corpus. Exactly 1 MiB is still
    // accepted.
    if (size > (1u << 20)) return -1;
    fuzz::ByteReader in(data, size);
    const uint8_t mode = in.byte();

    RecordingChannelManager channels;
    MessageRouter router;
    // The controller takes ownership further down, and this pointer stays behind for the
    // heartbeats and the shutdown. It is valid only as long as the controller exists.
    auto* ping = new StepPingService();
    std::unique_ptr<ISslWrapper> ssl;
    if ((mode & kRealTls) != 0) {
        ssl.reset(new SslWrapper());
    } else {
        ssl.reset(new fuzz::FuzzTlsWrapper());
    }
    Controller controller(&router, std::move(ssl), std::unique_ptr<VeskService::IPingService>(ping));
    // Declared after the router and controller so that it is destroyed before them.
    Endpoints endpoints(&router);

    // Wired as the receiver does it.
    channels.init(&router);
    // The channel manager and the router need each other, so both exist before either is
    // initialised.
    router.init(&channels);
    controller.setCallbacks(std::make_shared<NullControllerCallbacks>());
    router.openControlChannel(&controller);
    ping->setControllerCallbacks(&controller);
    router.registerConnectionConfigurationListener(ping);
    // The endpoints exist either way. Without registration, host calls still reach the status
    // endpoints, whose senders may then answer STATUS_INVALID_CHANNEL.
    if ((mode & kEndpoints) != 0) endpoints.registerAll(&router);
    if ((mode & kRealTls) != 0) {
        controller.setClientCreds(gCerts->rootCertPem, gCerts->headUnit.certPem,
                                  gCerts->headUnit.keyPem);
    } else {
        controller.setClientCreds("", "", "");
    }
    controller.start();

    if ((mode & kRealTls) == 0 && (mode & kAuthenticated) != 0) {
        static const uint8_t kVersion[] = {0x00, 0x02, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00};
        static const uint8_t kHandshakeDone[] = {0x00, 0x03, 0x00, 0x00};
        // The version exchange has to come before the handshake message, and both go to channel 0,
        // where the controller was opened.
        routeBytes(&router, 0, kVersion, sizeof(kVersion), 4);
        routeBytes(&router, 0, kHandshakeDone, sizeof(kHandshakeDone), 4);
        // Without this check, a change in the handshake could quietly leave the later records
        // stuck before the control handlers they are meant to reach.
        fuzz::check(controller.linkState() == Controller::LinkState::kAuthenticated,
                    "pre-authentication failed");
    }

    // Four bytes are one record header: op, channel and a 2-byte length. The body may be cut short
    // by the end of the input, so the code below uses the length that take reports, not the one
    // requested.
    for (size_t records = 0; records < kMaxRecords && in.remaining() >= 4; ++records) {
        const uint8_t op = in.byte();
        const uint8_t channel = in.byte();
        size_t length = 0;
        const uint8_t* bytes = in.take(in.u16(), &length);
        switch (op % 5) {
            case 0:
                routeBytes(&router, channel, bytes, length, 4);
                break;
            case 1:
                routeBytes(&router, channel, bytes, length, 0);
                break;
            case 2: {
                // A channel-control frame as the channel manager hands it on.
                auto frame = std::make_shared<Frame>();
                frame->channel = channel;
                frame->flags = 0x03 | FRAME_FLAG_CONTROL | FRAME_FLAG_ENCRYPTED;
                // The cast loses nothing, because the length was read from 16 bits and cannot
                // exceed 65535.
                frame->length = static_cast<uint16_t>(length);
                frame->buffer = fuzz::bufferOf(bytes, length, 4);
                // Points into the buffer assigned just above, so the order matters, and the
                // frame's own reference keeps those bytes alive.
                frame->payload = frame->buffer->begin();
                router.routeChannelControlMsg(frame, frame->payload,
                                              static_cast<unsigned int>(length));
                break;
            }
            case 3:
                // Heartbeats can fall anywhere among the records, including before authentication.
                ping->heartBeat();
                break;
            default:
                hostCall(&controller, &endpoints, bytes, length);
                break;
        }
    }

    // Everything queued carries its 2-byte type; only the version request and the handshake
    // go out in the clear (on channel 0), and channel-control frames carry only channel
    // open responses and close notifications.
    for (const RecordingChannelManager::Sent& sent : channels.sent()) {
        // extractType reads two bytes, so the size has to be checked first.
        fuzz::check(sent.bytes.size() >= 2, "queued message shorter than its type");
        const uint16_t type = MessageRouter::extractType(
            reinterpret_cast<const uint8_t*>(sent.bytes.data()));
        if (!sent.encrypted) {
            // Because a clear message must not be a control one, this also requires every
            // channel-control message to be encrypted. The reverse is not tested: these types may
            // appear encrypted too.
            fuzz::check(sent.channel == 0 && !sent.control &&
                            (type == vesk::MESSAGE_VERSION_REQUEST ||
                             type == vesk::MESSAGE_ENCAPSULATED_SSL ||
                             type == vesk::MESSAGE_AUTH_COMPLETE),
                        "unexpected message in the clear");
        }
        if (sent.control) {
            fuzz::check(type == vesk::MESSAGE_CHANNEL_OPEN_RESPONSE ||
                            type == vesk::MESSAGE_CHANNEL_CLOSE_NOTIFICATION,
                        "unexpected channel-control message");
        }
    }
    // Stops the sources of traffic first and the channel manager last, after the sent messages
    // have been examined. The controller still owns the ping service at this point, so the pointer
    // is valid.
    ping->shutdown();
    router.shutdown();
    channels.shutdown();
    return 0;
}
