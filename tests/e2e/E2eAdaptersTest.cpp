// The head unit's adapters end to end: the test phone connects to the Wi-Fi accessory's
// TCP server on a free port, the link runs over the pipe transport with TLS on both sides,
// and the control, input, Bluetooth, Wi-Fi projection, sensor, phone, media and navigation
// status adapters serve it against recording host listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "InputScenario.h"
#include "LinuxBluetoothEndpoint.h"
#include "LinuxController.h"
#include "LinuxInputSource.h"
#include "LinuxMediaPlaybackStatusEndpoint.h"
#include "LinuxNavigationStatusEndpoint.h"
#include "LinuxPhoneStatusEndpoint.h"
#include "LinuxSensorSource.h"
#include "LinuxWifiProjectionEndpoint.h"
#include "LogCapture.h"
#include "MiravoConfigImpl.h"
#include "MiravoHarness.h"
#include "MiravoSettings.h"
#include "NavigationStatusScenario.h"
#include "PipeTransport.h"
#include "RecordingListeners.h"
#include "StatusReportScenario.h"
#include "TestCerts.h"
#include "TestPhone.h"
#include "VeskReceiver.h"
#include "WifiAccessoryCommunication.h"
#include "WifiProjectionScenario.h"
#include "bluetooth.pb.h"
#include "media_playback_status.pb.h"
#include "navigation_status.pb.h"
#include "phone_status.pb.h"
#include "protos.pb.h"

using namespace libmiravo;
using testphone::ServiceKind;

namespace {

// Upper limit for steps that depend on the other side; it only matters when something has gone
// wrong.
constexpr std::chrono::seconds kWait{30};

// Sends the scripted messages once its channel is open; done once every expected reply
// arrived. The replies are kept by type.
class ScriptedService : public testphone::IPhoneServiceHandler {
public:
    using Script = std::function<void(testphone::PhoneLink&, uint8_t channel)>;
    ScriptedService(Script script, std::vector<uint16_t> awaited)
        : mScript(std::move(script)), mAwaited(std::move(awaited)) {}

    // The script runs as soon as the channel opens and gets its number, because the channel is not
    // known when the test writes the script.
    void onChannelOpened(testphone::PhoneLink& link, const testphone::PhoneChannel& c) override {
        mScript(link, c.id);
    }
    bool onMessage(testphone::PhoneLink&, const testphone::PhoneChannel&, uint16_t type,
                   const std::string& body) override {
        // Every type is accepted and recorded, including ones that are not awaited, so an extra
        // reply does not end the session here.
        replies.push_back({type, body});
        return true;
    }
    // Only the presence of each awaited type counts, not order or number. With an empty list the
    // service is done at once.
    bool isDone() const override {
        for (uint16_t type : mAwaited) {
            bool seen = false;
            for (const auto& reply : replies) seen = seen || reply.first == type;
            if (!seen) return false;
        }
        return true;
    }

    std::vector<std::pair<uint16_t, std::string>> replies;  // Phone thread; read after run.

private:
    const Script mScript;
    const std::vector<uint16_t> mAwaited;
};

template <typename Message>
void sendOn(testphone::PhoneLink& link, uint8_t channel, uint16_t type, const Message& m) {
    link.sendMessage(channel, type, m);
}

}  // namespace

TEST(E2eAdapters, ThePhoneTalksToTheHostThroughEveryAdapter) {
    LogCapture log;
    HostEventLog events;
    RecordingSessionListener session(&events);
    RecordingPhoneStatusListener phoneStatus(&events);
    RecordingMediaStatusListener mediaStatus(&events);
    RecordingBluetoothListener bluetoothHost(&events);
    bluetoothHost.paired = 1;

    WifiAccessoryCommunication accessory;
    accessory.startServer(0);
    MiravoSettings run;
    run.mAccessoryPort = 0;
    accessory.init(nullptr, &run);
    ASSERT_GT(accessory.boundPort(), 0);

    // The phone: binds key 4 and waits for three reports, asks for the credentials,
    // pairs, reports a call list, playback and guidance, and asks for audio focus and a voice
    // session on the control channel.
    auto input = std::make_shared<testphone::InputScenario>(
        testphone::InputScenarioConfig{{4}, {vesk::FEEDBACK_SELECT}, 3});
    auto wifi = std::make_shared<testphone::WifiProjectionScenario>(1);
    auto bluetooth = std::make_shared<ScriptedService>(
        [](testphone::PhoneLink& link, uint8_t channel) {
            vesk::BluetoothPairingRequest pairing;
            pairing.set_phone_address("AA:BB");
            pairing.set_pairing_method(vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
            sendOn(link, channel, vesk::BLUETOOTH_MESSAGE_PAIRING_REQUEST, pairing);
            vesk::AudioFocusRequestNotification focus;
            focus.set_request(vesk::AUDIO_FOCUS_GAIN);
            sendOn(link, 0, vesk::MESSAGE_AUDIO_FOCUS_REQUEST, focus);
            vesk::VoiceSessionNotification voice;
            voice.set_status(vesk::VOICE_SESSION_START);
            sendOn(link, 0, vesk::MESSAGE_VOICE_SESSION_NOTIFICATION, voice);
        },
        std::vector<uint16_t>{vesk::BLUETOOTH_MESSAGE_PAIRING_RESPONSE});
    auto calls = std::make_shared<vesk::PhoneStatus>();
    for (auto state : {vesk::PhoneStatus::INCOMING, vesk::PhoneStatus::ON_HOLD}) {
        vesk::PhoneStatus::Call* call = calls->add_calls();
        call->set_phone_state(state);
        call->set_duration(3);
        call->set_number("+15550199");
    }
    auto phoneCalls = std::make_shared<testphone::StatusReportScenario>(
        "phone status", std::vector<testphone::StatusReport>{
                            {vesk::PHONE_STATUS, calls},
                            {vesk::PHONE_STATUS, std::make_shared<vesk::PhoneStatus>()}});
    auto playback = std::make_shared<vesk::MediaPlaybackStatus>();
    playback->set_state(vesk::MediaPlaybackStatus::PAUSED);
    playback->set_text_2("app");
    playback->set_value_3(42);
    auto metadata = std::make_shared<vesk::MediaPlaybackMetadata>();
    metadata->set_text_1("song");
    metadata->set_text_2("artist");
    metadata->set_text_3("album");
    metadata->set_value_6(200);
    auto media = std::make_shared<testphone::StatusReportScenario>(
        "media playback",
        std::vector<testphone::StatusReport>{{vesk::MEDIA_PLAYBACK_STATUS, playback},
                                             {vesk::MEDIA_PLAYBACK_METADATA, metadata}});
    // Guidance once the head unit started the instrument cluster; only the turn is looked at.
    testphone::NavigationStatusScenarioConfig guidance;
    guidance.status.set_status(vesk::NavigationStatus::ACTIVE);
    guidance.turn.set_road("Ring Rd");
    guidance.turn.set_image(std::string(300, '\x7f'));
    guidance.distance.set_distance(500);
    guidance.distance.set_time_seconds(30);
    auto navigation = std::make_shared<testphone::NavigationStatusScenario>(guidance);

    testphone::TestPhoneConfig config = e2ePhoneConfig();
    config.port = static_cast<uint16_t>(accessory.boundPort());
    config.pingCount = 1;
    PhoneRun phone(config, {{ServiceKind::InputSource, input},
                            {ServiceKind::WifiProjection, wifi},
                            {ServiceKind::Bluetooth, bluetooth},
                            {ServiceKind::PhoneStatus, phoneCalls},
                            {ServiceKind::MediaPlayback, media},
                            {ServiceKind::NavigationStatus, navigation}});

    // The head unit, built as the receiver building does it.
    ASSERT_TRUE(accessory.waitConnectionReady());
    MiravoConfigImpl miravoConfig;
    auto receiver = std::make_shared<VeskReceiver>();
    std::shared_ptr<PipeTransport> transport;
    auto controller =
        std::make_shared<LinuxController>(receiver, miravoConfig, &session, [&transport] {
            if (transport) transport->requestStop();
        });
    receiver->init(controller);
    const TestCertSet& certs = testCerts();
    receiver->controller().mHeadUnitName = "Adapter Test Head Unit";
    receiver->controller().setClientCreds(certs.rootCertPem, certs.headUnit.certPem,
                                          certs.headUnit.keyPem);
    AccessPointCredentials ap;
    ap.ssid = "e2e-ap";
    ap.passphrase = "e2e-passphrase";
    ap.channel = 149;
    LinuxInputSource inputAdapter(receiver, 2, 1280, 720);
    LinuxSensorSource sensors(receiver, 3);
    LinuxBluetoothEndpoint bluetoothAdapter(receiver, 4, &bluetoothHost, true, false);
    LinuxWifiProjectionEndpoint wifiAdapter(receiver, 5, "aa:bb:cc:00:11:22", ap);
    LinuxMediaPlaybackStatusEndpoint mediaAdapter(receiver, 6, &mediaStatus);
    LinuxNavigationStatusEndpoint navigationAdapter(receiver, 7, 1000, 1280, 720, 0,
                                                    vesk::NavigationStatusService::ENUM);
    LinuxPhoneStatusEndpoint phoneAdapter(receiver, 8, &phoneStatus, false);
    ASSERT_TRUE(inputAdapter.init());
    ASSERT_TRUE(sensors.init());
    ASSERT_TRUE(bluetoothAdapter.init());
    ASSERT_TRUE(wifiAdapter.init());
    ASSERT_TRUE(mediaAdapter.init());
    ASSERT_TRUE(navigationAdapter.init());
    ASSERT_TRUE(phoneAdapter.init());
    transport = std::make_shared<PipeTransport>(receiver, &accessory);
    controller->setTransport(transport);
    receiver->start();
    transport->start();

    // Once the phone bound key 4: a key press and a touch from the host.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!inputAdapter.endpoint()->isBound(4) && std::chrono::steady_clock::now() < deadline) {
        if (phone.waitEnded(std::chrono::milliseconds(5))) break;
    }
    inputAdapter.sendKeyEvent(4, true);
    inputAdapter.sendKeyEvent(4, false);
    inputAdapter.sendTouchEvent(100, 200, vesk::ACTION_DOWN);

    // The phone's bye-bye is answered and ends the link.
    transport->waitForExit();
    const bool phoneEnded = phone.waitEnded(2 * kWait);
    EXPECT_TRUE(phoneEnded);
    if (!phoneEnded) phone.abort();
    const testphone::TestPhoneResult result = phone.join();
    inputAdapter.shutdown();
    sensors.shutdown();
    controller->shutdown();
    bluetoothAdapter.shutdown();
    wifiAdapter.shutdown();
    mediaAdapter.shutdown();
    navigationAdapter.shutdown();
    phoneAdapter.shutdown();
    receiver->shutdown();
    accessory.stop();
    accessory.stopServer();

    EXPECT_EQ(testphone::SessionEnd::ByeByeCompleted, result.end) << result.endDetail;
    EXPECT_EQ(0, result.unexpectedReplies + result.internalErrorReplies);
    EXPECT_TRUE(log.contains("bye bye request"));

    // Control channel: the gain was granted, the host heard it and the voice session.
    bool focusGranted = false;
    for (const testphone::PhoneMessage& m : result.controlMessages) {
        vesk::AudioFocusNotification notification;
        if (m.type == vesk::MESSAGE_AUDIO_FOCUS_NOTIFICATION &&
            notification.ParseFromString(m.body)) {
            focusGranted = notification.focus_state() == vesk::AUDIO_FOCUS_STATE_GAIN;
        }
    }
    EXPECT_TRUE(focusGranted);
    const std::vector<std::string> heard = events.events();
    auto position = [&](const std::string& event) {
        const auto found = std::find(heard.begin(), heard.end(), event);
        EXPECT_NE(found, heard.end()) << event << " never heard";
        return found - heard.begin();
    };
    EXPECT_EQ(1u, events.count("audio focus request 1"));
    EXPECT_EQ(1u, events.count("voice 1"));
    EXPECT_LT(position("voice 1"), position("voice 2"));  // The end at shutdown.

    // Status services reached the host's listeners.
    EXPECT_LT(position("call 0 4"), position("call 1 2"));
    EXPECT_LT(position("call 1 2"), position("call 0 0"));
    EXPECT_EQ(1u, events.count("media status 3 'app' 42 0 0 0"));
    EXPECT_EQ(1u, events.count("media metadata 'song' 'album' 'artist' '' '' 200 0"));
    EXPECT_GT(navigation->record().starts, 0);
    EXPECT_EQ("", navigation->record().error);
    EXPECT_TRUE(log.contains("road = Ring Rd"));
    EXPECT_TRUE(log.contains("image = [300 bytes]"));
    EXPECT_FALSE(log.contains("+15550199"));

    // Bluetooth: asked in order (no Bluetooth state with autoEnableBt off), paired answer.
    EXPECT_LT(position("bt pairing state AA:BB"), position("bt paired AA:BB"));
    EXPECT_EQ(0u, events.count("bt state"));
    bool pairedAnswer = false;
    for (const auto& reply : bluetooth->replies) {
        vesk::BluetoothPairingResponse response;
        if (reply.first == vesk::BLUETOOTH_MESSAGE_PAIRING_RESPONSE &&
            response.ParseFromString(reply.second)) {
            pairedAnswer = response.status() == 0 && response.already_paired();
        }
    }
    EXPECT_TRUE(pairedAnswer);

    // Wi-Fi credentials and input.
    ASSERT_EQ(1u, wifi->record().responses.size());
    EXPECT_EQ("e2e-ap", wifi->record().responses[0].ssid());
    ASSERT_EQ(1, wifi->record().responses[0].supported_channels_size());
    EXPECT_EQ(149, wifi->record().responses[0].supported_channels(0));
    ASSERT_EQ(3u, input->record().reports.size());
    EXPECT_TRUE(input->record().reports[0].key_event().keys(0).down());
    EXPECT_FALSE(input->record().reports[1].key_event().keys(0).down());
    EXPECT_LE(input->record().reports[0].timestamp(), input->record().reports[1].timestamp());
    EXPECT_EQ(100u, input->record().reports[2].touch_event().pointers(0).x());
    EXPECT_TRUE(log.contains("on input feed back: 1"));
    EXPECT_FALSE(log.contains("e2e-passphrase"));
}
