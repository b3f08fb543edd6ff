// The Bluetooth, Wi-Fi projection, input, sensor and status adapters over a real receiver:
// what they advertise, answer and pass to the host's listeners.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Hex.h"
#include "LinuxBluetoothEndpoint.h"
#include "LinuxInputSource.h"
#include "LinuxMediaPlaybackStatusEndpoint.h"
#include "LinuxNavigationStatusEndpoint.h"
#include "LinuxPhoneStatusEndpoint.h"
#include "LinuxSensorSource.h"
#include "LinuxWifiProjectionEndpoint.h"
#include "LogCapture.h"
#include "ReceiverHarness.h"
#include "RecordingListeners.h"
#include "SchemaCases.h"
#include "input.pb.h"
#include "media_playback_status.pb.h"
#include "phone_status.pb.h"
#include "protos.pb.h"
#include "wifi_projection.pb.h"

using namespace libmiravo;

namespace {

using Strings = std::vector<std::string>;

// Each test here builds an adapter over a receiver harness, calls init(), and then either reads
// the service discovery entry or opens a channel and delivers hex-coded messages to it. Results
// are checked at three points: the bytes the harness collected, the calls a recording listener
// wrote to its event log, and the captured log lines. Registration has to come before discovery or
// opening, since both look at what init() left in the receiver. Tests that loop over a table build
// a new harness for each row, because a service id can be registered just once per receiver.
constexpr uint8_t kService = 9;
// The channel number is independent of the service id: the input test opens service 2 on this same
// channel.
constexpr uint8_t kChannel = 5;

// Returns a reference into the response, so the response must outlive it. Callers either keep the
// response in a named variable or copy the service.
const vesk::Service& entry(const vesk::ServiceDiscoveryResponse& response) {
    EXPECT_EQ(1, response.services_size());
    return response.services(0);
}

// Asks the router directly, so a test can read what init() registered without opening a channel
// first.
vesk::ServiceDiscoveryResponse discovery(ReceiverHarness& h) {
    vesk::ServiceDiscoveryResponse response;
    h.receiver->router().populateServiceDiscoveryResponse(&response);
    return response;
}

// Members are built from top to bottom and destroyed in reverse, so the log capture exists before
// the harness and outlives it. Adapters are locals of the test bodies and are gone before any of
// these members.
class AdapterTest : public ::testing::Test {
protected:
    LogCapture log;
    ReceiverHarness h;
    HostEventLog events;
};

// ---------------------------------------------------------------------------
// Bluetooth.

TEST_F(AdapterTest, BluetoothPairingAnswers) {
    struct Case {
        const char* name;
        bool listener;
        bool autoEnableBt;
        // Values the listener is told to return. A nonzero bluetoothState or pairingState turns
        // the logged delay to 1, but bluetoothState counts only while autoEnableBt is on. Any
        // nonzero paired value is reduced to 1: the last row returns 5 and the answer ends in 10
        // 01.
        int bluetoothState, pairingState, paired;
        Strings asked;       // Listener calls after the address, in order.
        // The first two bytes are the message type 0x8002, then come field 1 and field 2 (the
        // paired flag). Field 1 stays 0 even in the rows whose log line says delay 1, so the delay
        // shows up in the log and not in this field.
        std::string answer;  // Pairing response.
        const char* logged;  // Part of the pairing log line.
    };
    const Case cases[] = {
        {"no listener", false, true, 1, 1, 1, {}, "80 02 08 00 10 00", "delay 0, paired 0"},
        {"bluetooth off delays",
         true,
         true,
         1,
         0,
         0,
         {"bt state", "bt pairing state AA", "bt paired AA"},
         "80 02 08 00 10 00",
         "delay 1, paired 0"},
        {"autoEnableBt off asks no state",
         true,
         false,
         1,
         0,
         0,
         {"bt pairing state AA", "bt paired AA"},
         "80 02 08 00 10 00",
         "delay 0, paired 0"},
        {"pairing state delays",
         true,
         false,
         0,
         1,
         0,
         {"bt pairing state AA", "bt paired AA"},
         "80 02 08 00 10 00",
         "delay 1, paired 0"},
        {"paired",
         true,
         true,
         0,
         0,
         5,
         {"bt state", "bt pairing state AA", "bt paired AA"},
         "80 02 08 00 10 01",
         "delay 0, paired 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver per row, since kService would still be taken on a shared one.
        ReceiverHarness harness;
        HostEventLog calls;
        RecordingBluetoothListener listener(&calls);
        listener.bluetoothState = c.bluetoothState;
        listener.pairingState = c.pairingState;
        listener.paired = c.paired;
        LinuxBluetoothEndpoint bluetooth(harness.receiver, kService,
                                         c.listener ? &listener : nullptr, true, c.autoEnableBt);
        ASSERT_TRUE(bluetooth.init());
        ASSERT_EQ(0, harness.open(kService, kChannel));
        // init() and open() may already have recorded calls, such as the query for the address.
        // Clearing here leaves just the calls made by the pairing request.
        calls.clear();
        // The capture belongs to the fixture and spans the rows. Without this, "delay 0, paired 0"
        // from an earlier row could satisfy a later one.
        log.clear();
        // phone_address "AA", method 2.
        EXPECT_EQ(0, harness.deliver(kChannel, 0x8001, "0A 02 41 41 10 02"));
        // Comparing the whole list also proves that exactly one message was sent in reply.
        EXPECT_EQ(Strings{c.answer}, harness.sent(kChannel));
        EXPECT_EQ(c.asked, calls.events());
        EXPECT_TRUE(log.contains(c.logged)) << log.lines().back();
        bluetooth.shutdown();
    }
}

TEST_F(AdapterTest, BluetoothAdvertisesTheHostAddressOnlyWithAudio) {
    struct Case {
        const char* name;
        bool listener, audio;
        std::string address;
    };
    // The first two rows differ in the listener alone: without one the adapter advertises a fixed
    // marker string in place of an address.
    const Case cases[] = {
        {"no listener", false, true, "SKIP_THIS_BLUETOOTH"},
        {"listener", true, true, "00:11:22:33:44:55"},
        {"audio off", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverHarness harness;
        RecordingBluetoothListener listener(&events);
        LinuxBluetoothEndpoint bluetooth(harness.receiver, kService,
                                         c.listener ? &listener : nullptr, c.audio, true);
        ASSERT_TRUE(bluetooth.init());
        // Copied on purpose: entry() returns a reference into the temporary made by discovery(),
        // which is destroyed at the end of this statement.
        const vesk::Service service = entry(discovery(harness));
        EXPECT_EQ(kService, service.id());
        EXPECT_EQ(c.address, service.bluetooth_service().car_address());
        ASSERT_EQ(1, service.bluetooth_service().supported_pairing_methods_size());
        EXPECT_EQ(vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON,
                  service.bluetooth_service().supported_pairing_methods(0));
        // A second adapter on the same id is refused.
        LinuxBluetoothEndpoint twin(harness.receiver, kService, nullptr, true, true);
        EXPECT_FALSE(twin.init());
    }
}

// ---------------------------------------------------------------------------
// Wi-Fi projection.

TEST_F(AdapterTest, CredentialsComeFromTheConfiguredAccessPoint) {
    AccessPointCredentials credentials;
    credentials.ssid = "car-ap";
    credentials.passphrase = "secret-pass";
    credentials.securityMode = vesk::WPA2_PERSONAL;
    credentials.accessPointType = vesk::DYNAMIC;
    credentials.channel = 36;
    LinuxWifiProjectionEndpoint wifi(h.receiver, kService, "aa:bb:cc:dd:ee:ff", credentials);
    ASSERT_TRUE(wifi.init());
    ASSERT_EQ(0, h.open(kService, kChannel));
    // The request is sent twice to the same adapter. A response object that was kept and appended
    // to would list channel 36 twice in the second round.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, h.deliver(kChannel, 0x8001, ""));
        // Reading also empties the harness's list, which is why the second round again expects a
        // size of 1.
        const Strings sent = h.sent(kChannel);
        ASSERT_EQ(1u, sent.size());
        vesk::WifiCredentialsResponse response;
        const std::string bytes = fromHex(sent[0]);
        // The type takes the first two bytes and the protobuf body starts after them, so the
        // prefix is checked before it is cut off for parsing.
        ASSERT_EQ("80 02", toHex(bytes.substr(0, 2)));
        ASSERT_TRUE(response.ParseFromString(bytes.substr(2)));
        EXPECT_EQ("car-ap", response.ssid());
        EXPECT_EQ("secret-pass", response.password());
        EXPECT_EQ(vesk::WPA2_PERSONAL, response.car_wifi_security_mode());
        EXPECT_EQ(vesk::DYNAMIC, response.access_point_type());
        ASSERT_EQ(1, response.supported_channels_size());  // Exactly one, every time.
        EXPECT_EQ(36, response.supported_channels(0));
    }
    // The passphrase has just gone out in two responses, yet it must not reach the log.
    EXPECT_FALSE(log.contains("secret-pass"));
    wifi.shutdown();
    EXPECT_TRUE(log.contains("Shutting down wifi projection."));
}

// ---------------------------------------------------------------------------
// Input.

TEST_F(AdapterTest, InputDeclaresTheScreenTheKeysAndTheFeedbackEvents) {
    LinuxInputSource input(h.receiver, 2, 800, 480);
    ASSERT_TRUE(input.init());
    // Kept in a named variable because the service reference below points into it.
    const vesk::ServiceDiscoveryResponse response = discovery(h);
    const vesk::InputSourceService& service = entry(response).input_source_service();
    ASSERT_EQ(31, service.keycodes_supported_size());
    EXPECT_EQ(vesk::KEYCODE_HOME, service.keycodes_supported(0));
    EXPECT_EQ(vesk::KEYCODE_TEL, service.keycodes_supported(30));
    // Both lists are turned into plain int vectors so that they can be compared directly. Taking
    // begin() and end() from two calls of supportedKeycodes() works only because both calls refer
    // to the same container.
    std::vector<int> codes(service.keycodes_supported().begin(),
                           service.keycodes_supported().end());
    EXPECT_EQ(std::vector<int>(LinuxInputSource::supportedKeycodes().begin(),
                               LinuxInputSource::supportedKeycodes().end()),
              codes);
    // Checks order, not uniqueness: is_sorted also accepts equal neighbours.
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    ASSERT_EQ(1, service.touchscreen_size());
    EXPECT_EQ(800, service.touchscreen(0).width());
    EXPECT_EQ(480, service.touchscreen(0).height());
    EXPECT_EQ(vesk::CAPACITIVE, service.touchscreen(0).type());
    EXPECT_FALSE(service.touchscreen(0).touchscreen_flag_4());
    EXPECT_EQ(0, service.touchpad_size());
    ASSERT_EQ(5, service.feedback_events_supported_size());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(i + 1, service.feedback_events_supported(i));
    // An unset field would read as 0 as well, so the presence check is what proves that the zero
    // is sent explicitly.
    EXPECT_TRUE(service.has_input_value_5());
    EXPECT_EQ(0u, service.input_value_5());
}

TEST_F(AdapterTest, InputKeysWaitForBindingTouchesGoOut) {
    LinuxInputSource input(h.receiver, 2, 800, 480);
    ASSERT_TRUE(input.init());
    ASSERT_EQ(0, h.open(2, kChannel));
    // The channel is open but no key binding request has been delivered, so the key and the
    // rotation are refused and logged. Touch events need no binding.
    input.sendKeyEvent(vesk::KEYCODE_BACK, true);
    input.sendRotateEvent(-1);
    EXPECT_TRUE(log.contains("Error reporting key event!"));
    EXPECT_TRUE(log.contains("Error reporting rotate event!"));
    input.sendTouchEvent(640, 360, vesk::ACTION_DOWN);
    const Strings sent = h.sent(kChannel);
    // One message in total: the touch. It also shows that the refused key and rotation put nothing
    // on the wire.
    ASSERT_EQ(1u, sent.size());
    vesk::InputReport report;
    const std::string bytes = fromHex(sent[0]);
    ASSERT_TRUE(report.ParseFromString(bytes.substr(2)));
    ASSERT_EQ(1, report.touch_event().pointers_size());
    EXPECT_EQ(640u, report.touch_event().pointers(0).x());
    EXPECT_EQ(360u, report.touch_event().pointers(0).y());
    // A single touch is reported as a list of one pointer, with pointer id 0 and action index 0.
    EXPECT_EQ(0u, report.touch_event().pointers(0).pointer_id());
    EXPECT_EQ(0u, report.touch_event().action_index());
    EXPECT_FALSE(log.contains("Error reporting touch event!"));

    input.shutdown();
    input.sendKeyEvent(vesk::KEYCODE_BACK, true);  // After shutdown: logged, no crash.
    // shutdown() lets go of the endpoint, so the send methods have to cope with its absence.
    EXPECT_EQ(nullptr, input.endpoint());
}

// ---------------------------------------------------------------------------
// Sensors.

TEST_F(AdapterTest, SensorThreadStartsOnlyWhenRegistered) {
    LinuxSensorSource sensors(h.receiver, kService);
    ASSERT_TRUE(sensors.init());
    const vesk::ServiceDiscoveryResponse response = discovery(h);
    const vesk::SensorSourceService& service = entry(response).sensor_source_service();
    // The order is part of the check: night mode first, driving status second.
    ASSERT_EQ(2, service.sensors_size());
    EXPECT_EQ(vesk::SENSOR_NIGHT_MODE, service.sensors(0).sensor_type());
    EXPECT_EQ(vesk::SENSOR_DRIVING_STATUS_DATA, service.sensors(1).sensor_type());
    // Accepted after registration alone, as no channel has been opened in this test.
    EXPECT_EQ(0, sensors.reportNightModeData(true));

    // The first source still holds kService, so this registration fails. shutdown() must
    // nevertheless be callable on a source whose init() failed.
    LinuxSensorSource twin(h.receiver, kService);
    EXPECT_FALSE(twin.init());
    EXPECT_TRUE(log.contains("Sensor source registration failed"));
    twin.shutdown();

    sensors.shutdown();
    // The same call returned 0 while the source was registered; after shutdown() reports are
    // turned down with -1.
    EXPECT_EQ(-1, sensors.reportNightModeData(true));
    EXPECT_EQ(-1, sensors.reportGearData(vesk::GEAR_PARK));
}

// ---------------------------------------------------------------------------
// Phone, media and navigation status.

TEST_F(AdapterTest, PhoneStatusFansOutOneCallStateEachAndOneForNoCall) {
    RecordingPhoneStatusListener listener(&events);
    LinuxPhoneStatusEndpoint phone(h.receiver, kService, &listener, false);
    ASSERT_TRUE(phone.init());
    ASSERT_EQ(0, h.open(kService, kChannel));

    // A status without calls must still reach the listener once, as call 0 in state 0, so that the
    // host learns that no call is left.
    vesk::PhoneStatus status;
    EXPECT_EQ(0, h.deliver(kChannel, vesk::PHONE_STATUS, hexOf(status)));
    EXPECT_EQ(Strings{"call 0 0"}, events.events());

    events.clear();
    // The states are deliberately not in numeric order. The expected events pair the call's
    // position with its state value, so "call 1 4" is the second call, INCOMING.
    const int states[] = {vesk::PhoneStatus::IN_CALL, vesk::PhoneStatus::INCOMING,
                          vesk::PhoneStatus::ON_HOLD};
    for (int state : states) {
        vesk::PhoneStatus::Call* call = status.add_calls();
        call->set_phone_state(static_cast<vesk::PhoneStatus::State>(state));
        call->set_duration(12);
        call->set_number("+15550100");
        call->set_id("Alice");
        // The length is given explicitly because the thumbnail is binary data; the log is later
        // expected to show just these 4 bytes as a count.
        call->set_thumbnail(std::string("\x89PNG", 4));
    }
    EXPECT_EQ(0, h.deliver(kChannel, vesk::PHONE_STATUS, hexOf(status)));
    EXPECT_EQ((Strings{"call 0 1", "call 1 4", "call 2 2"}), events.events());
    // Numbers, ids and thumbnails stay out of the log without the debug switch.
    EXPECT_FALSE(log.contains("+15550100"));
    EXPECT_FALSE(log.contains("Alice"));
    EXPECT_TRUE(log.contains("number = [9 bytes], id = [5 bytes]"));
    EXPECT_TRUE(log.contains("thumbnail = [4 bytes]"));
    phone.shutdown();
    EXPECT_TRUE(log.contains("Shutting down phone status"));
}

TEST_F(AdapterTest, PhoneStatusDebugLogsEscapedAndNoListenerIsSkipped) {
    // No listener and the debug switch on: the message is still accepted and logged, there is just
    // nobody to call.
    LinuxPhoneStatusEndpoint phone(h.receiver, kService, nullptr, true);
    ASSERT_TRUE(phone.init());
    ASSERT_EQ(0, h.open(kService, kChannel));
    vesk::PhoneStatus status;
    vesk::PhoneStatus::Call* call = status.add_calls();
    call->set_phone_state(vesk::PhoneStatus::IN_CALL);
    call->set_duration(1);
    call->set_number("555\n0100");
    EXPECT_EQ(0, h.deliver(kChannel, vesk::PHONE_STATUS, hexOf(status)));
    // The line feed comes out as the four characters \x0a, so text from the phone cannot start a
    // new log line.
    EXPECT_TRUE(log.contains("number = 555\\x0a0100"));
}

TEST_F(AdapterTest, MediaRecordsKeepTheirMemberOrderAndWidths) {
    RecordingMediaStatusListener listener(&events);
    LinuxMediaPlaybackStatusEndpoint media(h.receiver, kService, &listener);
    ASSERT_TRUE(media.init());
    ASSERT_EQ(0, h.open(kService, kChannel));

    vesk::MediaPlaybackStatus status;
    status.set_state(vesk::MediaPlaybackStatus::PLAYING);
    status.set_text_2("radio");
    status.set_value_3(70000);  // Low 16 bits: 4464.
    status.set_flag_4(true);
    // The field between flags 4 and 6 is left unset and arrives as 0, which gives the "1 0 1" at
    // the end of the status record.
    status.set_flag_6(true);
    EXPECT_EQ(0, h.deliver(kChannel, vesk::MEDIA_PLAYBACK_STATUS, hexOf(status)));

    vesk::MediaPlaybackMetadata metadata;
    metadata.set_text_1("A");
    metadata.set_text_2("B");
    metadata.set_text_3("C");
    metadata.set_text_4("D");
    metadata.set_text_5("E");
    // Both numbers are narrowed on the way to the listener: 65537 keeps its low bits and becomes
    // 1, and -5 becomes an unsigned byte, 256 - 5 = 251.
    metadata.set_value_6(65537);
    metadata.set_value_7(-5);
    EXPECT_EQ(0, h.deliver(kChannel, vesk::MEDIA_PLAYBACK_METADATA, hexOf(metadata)));
    // The events were never cleared, so this covers both messages in order of arrival. In the
    // metadata record text 3 comes before text 2, hence 'A' 'C' 'B'.
    EXPECT_EQ(
        (Strings{"media status 2 'radio' 4464 1 0 1", "media metadata 'A' 'C' 'B' 'D' 'E' 1 251"}),
        events.events());
    media.shutdown();
}

TEST_F(AdapterTest, NavigationLogsTheImageByItsLengthAndStopsAtShutdown) {
    LinuxNavigationStatusEndpoint navigation(h.receiver, kService, 1000, 800, 480, 0,
                                             vesk::NavigationStatusService::ENUM);
    ASSERT_TRUE(navigation.init());
    ASSERT_EQ(0, h.open(kService, kChannel));
    // Discards whatever was sent while the channel opened, so that the count after shutdown()
    // covers the shutdown alone.
    h.sent(kChannel);
    vesk::NavigationNextTurnEvent turn;
    turn.set_road("Main St");
    // The image starts with a zero byte, so without the explicit length the string would end up
    // empty.
    turn.set_image(std::string("\x00\x01\x02", 3));
    EXPECT_EQ(0, h.deliver(kChannel, vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT, hexOf(turn)));
    EXPECT_TRUE(log.contains("road = Main St"));
    EXPECT_TRUE(log.contains("image = [3 bytes]"));
    navigation.shutdown();
    EXPECT_EQ(nullptr, navigation.endpoint());
    EXPECT_EQ(1u, h.sent(kChannel).size());  // The cluster stop.
    EXPECT_TRUE(log.contains("Shutting down navigation status"));
}

}  // namespace
