// Wi-Fi projection endpoint: discovery entry and credentials response.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EndpointWire.h"
#include "Hex.h"
#include "LogCapture.h"
#include "RecordingChannelManager.h"
#include "WifiProjectionEndpoint.h"
#include "protos.pb.h"
#include "wifi_projection.pb.h"

namespace {

constexpr uint8_t kService = 10;
constexpr uint8_t kChannel = 7;

// Stands in for the host. It counts requests and lets each test decide through `fill` what goes
// into the record.
class FillingCallbacks : public IWifiProjectionCallbacks {
public:
    void onWifiCredentialsRequest(CarWifiCredentialsStruct* credentials) override {
        ++calls;
        // Calling an empty std::function throws, so the check is what makes the "untouched record"
        // case possible.
        if (fill) fill(credentials);
    }
    std::function<void(CarWifiCredentialsStruct*)> fill;  // Leaves the record untouched when empty.
    int calls = 0;                                        // Requests seen.
};

// The form in which sentMessages() lists a message: the channel, a colon and the bytes, as in "7:
// 00 FF".
std::string sentOn(const std::string& hex) {
    return std::to_string(kChannel) + ": " + hex;
}

class WifiProjectionEndpointTest : public ::testing::Test {
protected:
    // The router inside `h` must exist before the endpoint that points to it, and must outlive it;
    // the order of the members below ensures both. The callbacks are registered before the channel
    // opens, so they are there for the first request.
    WifiProjectionEndpointTest() : wifi(kService, &h.router, "02:00:00:00:01:00") {
        wifi.registerCallbacks(callbacks);
        EXPECT_EQ(0, h.openEndpoint(&wifi, kChannel));
    }
    // Through the real router; its result (0 once an error reply is queued).
    int request(const std::string& bodyHex = "") {
        return feedBytes(&h.router, kChannel,
                         typedHex(vesk::WIFI_MESSAGE_CREDENTIALS_REQUEST, bodyHex));
    }
    std::vector<std::string> sent() const { return sentMessages(h.channels); }

    RouterHarness h;
    std::shared_ptr<FillingCallbacks> callbacks = std::make_shared<FillingCallbacks>();
    WifiProjectionEndpoint wifi;
};

TEST_F(WifiProjectionEndpointTest, CredentialsAreSentInFieldOrder) {
    struct Case {
        const char* name;
        std::function<void(CarWifiCredentialsStruct*)> fill;
        std::string responseHex;
    };
    // The first two bytes are the message type, 80 02. Then come protobuf fields: 0A password, 10
    // security mode, 1A ssid, 20 channel, 28 access point type. Strings carry their length, so
    // "hunter22" follows 0A 08. Channel 149 is the varint 95 01 (21 + 1 * 128), and each channel
    // repeats its own tag 20. An untouched record still sends its empty strings and zero enums,
    // but no channel.
    const Case cases[] = {
        {"untouched record", nullptr, "80 02 0A 00 10 00 1A 00 28 00"},
        {"filled record, channels unpacked in vector order",
         [](CarWifiCredentialsStruct* c) {
             c->ssid = "CarWifi";
             c->password = "hunter22";
             c->securityMode = vesk::WPA2_PERSONAL;
             c->accessPointType = vesk::DYNAMIC;
             c->channels = {149, 36};
         },
         "80 02 0A 08 " + toHex(std::string("hunter22")) + " 10 05 1A 07 " +
             toHex(std::string("CarWifi")) + " 20 95 01 20 24 28 01"},
        {"last security mode",
         [](CarWifiCredentialsStruct* c) { c->securityMode = vesk::WPA2_WPA3_PERSONAL; },
         "80 02 0A 00 10 0B 1A 00 28 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the answers of earlier cases would still be in the list and the comparison
        // with a single message would fail.
        h.channels.clearSent();
        callbacks->fill = c.fill;
        EXPECT_EQ(0, request());
        EXPECT_EQ(std::vector<std::string>{sentOn(c.responseHex)}, sent());
    }
    EXPECT_EQ(3, callbacks->calls);
}

TEST_F(WifiProjectionEndpointTest, InvalidHostEnumsAreLeftAbsentAndSecretsNeverLogged) {
    callbacks->fill = [](CarWifiCredentialsStruct* c) {
        c->password = "hunter22";
        // The last accepted mode is 0B, that is 11, so 12 is just past the range; -1 lies below
        // the range of the other enum. The reply below lacks the tags 10 and 28, yet keeps the
        // password, the empty ssid and channel 36 (hex 24).
        c->securityMode = 12;
        c->accessPointType = -1;
        c->channels = {36};
    };
    LogCapture log;
    EXPECT_EQ(0, request());
    EXPECT_EQ(std::vector<std::string>{sentOn("80 02 0A 08 " + toHex(std::string("hunter22")) +
                                              " 1A 00 20 24")},
              sent());
    // Fixing the number of lines keeps the loop below from passing on an empty log.
    EXPECT_EQ(2u, log.lines().size());
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find("hunter22")) << line;
    }
}

TEST_F(WifiProjectionEndpointTest, EveryRequestIsAnsweredAfresh) {
    int n = 0;
    // The counter gives every answer a different channel. If the record were reused, the second
    // reply would hold 20 01 20 02 where 20 02 alone is expected, and the check for empty fields
    // would fail as well.
    callbacks->fill = [&n](CarWifiCredentialsStruct* c) {
        EXPECT_TRUE(c->ssid.empty() && c->channels.empty());
        c->ssid = "n";
        c->channels.push_back(++n);
    };
    EXPECT_EQ(0, request());
    EXPECT_EQ(0, request("2A 00"));  // A field the request does not define still parses.
    EXPECT_EQ((std::vector<std::string>{sentOn("80 02 0A 00 10 00 1A 01 6E 20 01 28 00"),
                                        sentOn("80 02 0A 00 10 00 1A 01 6E 20 02 28 00")}),
              sent());
}

TEST_F(WifiProjectionEndpointTest, MalformedOrForeignMessagesAreUnexpected) {
    LogCapture log;
    // Field 1 announces five bytes and none follow, so the body cannot be parsed.
    EXPECT_EQ(0, request("0A 05"));
    EXPECT_EQ(1u, log.count("Failed to parse proto at "));
    // This type is what the endpoint itself sends, so it is refused when it arrives from the
    // phone. Both refusals give the same 00 FF reply, and neither gets as far as the host's
    // callbacks.
    EXPECT_EQ(
        0, feedBytes(&h.router, kChannel, typedHex(vesk::WIFI_MESSAGE_CREDENTIALS_RESPONSE, "")));
    EXPECT_EQ(0, callbacks->calls);
    EXPECT_EQ((std::vector<std::string>{sentOn("00 FF"), sentOn("00 FF")}), sent());
}

TEST(WifiProjectionNoCallbacks, RequestWithoutCallbacksIsAnInternalError) {
    RouterHarness h;
    WifiProjectionEndpoint wifi(kService, &h.router, "");
    ASSERT_EQ(0, h.openEndpoint(&wifi, kChannel));
    LogCapture log;
    // The 0 only says that an error reply was queued. The reply is 0F FF, different from the 00 FF
    // used for messages that are not understood: the request was valid, but nobody could fill the
    // record.
    EXPECT_EQ(0,
              feedBytes(&h.router, kChannel, typedHex(vesk::WIFI_MESSAGE_CREDENTIALS_REQUEST, "")));
    EXPECT_EQ(std::vector<std::string>{sentOn("0F FF")}, sentMessages(h.channels));
    EXPECT_TRUE(log.contains("Wi-Fi credentials request with no callbacks registered"));
}

TEST(WifiProjectionDiscovery, BssidIsAlwaysAdvertised) {
    RouterHarness h;
    // An empty address must still appear as a present field of length zero, 0A 00. The other one
    // has 17 characters, hence the length byte 11 in hex.
    for (const std::string& bssid : {std::string(), std::string("02:00:00:00:01:00")}) {
        WifiProjectionEndpoint wifi(kService, &h.router, bssid);
        vesk::ServiceDiscoveryResponse response;
        // Neither callbacks nor an open channel are needed for this; the entry depends on the
        // constructor arguments alone.
        wifi.addDiscoveryInfo(&response);
        ASSERT_EQ(1, response.services_size());
        EXPECT_EQ(kService, response.services(0).id());
        std::string expected = bssid.empty() ? "0A 00" : "0A 11 " + toHex(bssid);
        EXPECT_EQ(expected,
                  toHex(response.services(0).wifi_projection_service().SerializeAsString()));
    }
}

}  // namespace
