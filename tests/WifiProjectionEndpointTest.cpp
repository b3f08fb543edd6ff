// Wi-Fi projection endpoint: discovery entry and credentials response.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Hex.h"
#include "LogCapture.h"
#include "WifiProjectionEndpoint.h"
#include "protos.pb.h"
#include "wifi_projection_protocol.pb.h"

namespace {

constexpr uint8_t kService = 10;
constexpr uint8_t kChannel = 7;

// Marshals like the router and records what an endpoint queues.
class FakeRouter : public IMessageRouter {
public:
    void registerConnectionConfigurationListener(IConnectionConfigurationListener*) override {}
    void unregisterConnectionConfigurationListener(IConnectionConfigurationListener*) override {}
    void applyConnectionConfiguration(const vesk::ConnectionConfiguration&) override {}
    vesk::ConnectionConfiguration getConnectionConfiguration() override { return {}; }
    bool marshallProto(uint16_t type, const google::protobuf::MessageLite& message,
                       IoBuffer* out) override {
        size_t n = message.ByteSizeLong();
        out->reset(static_cast<unsigned>(n + 2));
        out->data[0] = static_cast<uint8_t>(type >> 8);
        out->data[1] = static_cast<uint8_t>(type);
        return message.SerializeToArray(out->data + 2, static_cast<int>(n));
    }
    int queueOutgoingUnencrypted(uint8_t, void*, unsigned) override { return -5; }
    void setSslWrapper(ISslWrapper*) override {}
    int queueOutgoing(uint8_t channel, void* data, unsigned length) override {
        sent.push_back(std::to_string(channel) + ": " + toHex(data, length));
        return 0;
    }
    void populateServiceDiscoveryResponse(vesk::ServiceDiscoveryResponse*) override {}
    bool closeChannel(uint8_t) override { return false; }

    std::vector<std::string> sent;  // "channel: hex" per queued message.
};

class FillingCallbacks : public IWifiProjectionCallbacks {
public:
    void onWifiCredentialsRequest(CarWifiCredentialsStruct* credentials) override {
        ++calls;
        if (fill) fill(credentials);
    }
    std::function<void(CarWifiCredentialsStruct*)> fill;  // Leaves the record untouched when empty.
    int calls = 0;                                         // Requests seen.
};

std::shared_ptr<IoBuffer> typedMessage(uint16_t type, const std::string& bodyHex) {
    std::string body = fromHex(bodyHex);
    auto buffer = std::make_shared<IoBuffer>(static_cast<unsigned>(body.size() + 2));
    buffer->data[0] = static_cast<uint8_t>(type >> 8);
    buffer->data[1] = static_cast<uint8_t>(type);
    std::copy(body.begin(), body.end(), buffer->data + 2);
    return buffer;
}

std::string sentOn(const std::string& hex) { return std::to_string(kChannel) + ": " + hex; }

class WifiProjectionEndpointTest : public ::testing::Test {
protected:
    WifiProjectionEndpointTest() : wifi(kService, &router, "02:00:00:00:01:00") {
        wifi.registerCallbacks(callbacks);
        wifi.onChannelOpened(kChannel);
    }
    int request(const std::string& bodyHex = "") {
        return wifi.routeMessage(kChannel, vesk::WIFI_MESSAGE_CREDENTIALS_REQUEST,
                                 typedMessage(vesk::WIFI_MESSAGE_CREDENTIALS_REQUEST, bodyHex));
    }

    FakeRouter router;
    std::shared_ptr<FillingCallbacks> callbacks = std::make_shared<FillingCallbacks>();
    WifiProjectionEndpoint wifi;
};

TEST_F(WifiProjectionEndpointTest, CredentialsAreSentInFieldOrder) {
    struct Case {
        const char* name;
        std::function<void(CarWifiCredentialsStruct*)> fill;
        std::string responseHex;
    };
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
        router.sent.clear();
        callbacks->fill = c.fill;
        EXPECT_EQ(0, request());
        EXPECT_EQ(std::vector<std::string>{sentOn(c.responseHex)}, router.sent);
    }
    EXPECT_EQ(3, callbacks->calls);
}

TEST_F(WifiProjectionEndpointTest, InvalidHostEnumsAreLeftAbsentAndSecretsNeverLogged) {
    callbacks->fill = [](CarWifiCredentialsStruct* c) {
        c->password = "hunter22";
        c->securityMode = 12;
        c->accessPointType = -1;
        c->channels = {36};
    };
    LogCapture log;
    EXPECT_EQ(0, request());
    EXPECT_EQ(std::vector<std::string>{sentOn("80 02 0A 08 " + toHex(std::string("hunter22")) +
                                              " 1A 00 20 24")},
              router.sent);
    EXPECT_EQ(2u, log.lines().size());
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find("hunter22")) << line;
    }
}

TEST_F(WifiProjectionEndpointTest, EveryRequestIsAnsweredAfresh) {
    int n = 0;
    callbacks->fill = [&n](CarWifiCredentialsStruct* c) {
        EXPECT_TRUE(c->ssid.empty() && c->channels.empty());
        c->ssid = "n";
        c->channels.push_back(++n);
    };
    EXPECT_EQ(0, request());
    EXPECT_EQ(0, request("2A 00"));  // A field the request does not define still parses.
    EXPECT_EQ((std::vector<std::string>{sentOn("80 02 0A 00 10 00 1A 01 6E 20 01 28 00"),
                                        sentOn("80 02 0A 00 10 00 1A 01 6E 20 02 28 00")}),
              router.sent);
}

TEST_F(WifiProjectionEndpointTest, MalformedOrForeignMessagesAreUnexpected) {
    LogCapture log;
    EXPECT_EQ(vesk::STATUS_UNEXPECTED_MESSAGE, request("0A 05"));
    EXPECT_EQ(1u, log.count("Failed to parse proto at "));
    EXPECT_EQ(vesk::STATUS_UNEXPECTED_MESSAGE,
              wifi.routeMessage(kChannel, vesk::WIFI_MESSAGE_CREDENTIALS_RESPONSE,
                                typedMessage(vesk::WIFI_MESSAGE_CREDENTIALS_RESPONSE, "")));
    EXPECT_EQ(0, callbacks->calls);
    EXPECT_TRUE(router.sent.empty());
}

TEST(WifiProjectionNoCallbacks, RequestWithoutCallbacksIsAnInternalError) {
    FakeRouter router;
    WifiProjectionEndpoint wifi(kService, &router, "");
    wifi.onChannelOpened(kChannel);
    LogCapture log;
    EXPECT_EQ(vesk::STATUS_INTERNAL_ERROR,
              wifi.routeMessage(kChannel, vesk::WIFI_MESSAGE_CREDENTIALS_REQUEST,
                                typedMessage(vesk::WIFI_MESSAGE_CREDENTIALS_REQUEST, "")));
    EXPECT_EQ(1u, log.lines().size());
    EXPECT_TRUE(router.sent.empty());
}

TEST(WifiProjectionDiscovery, BssidIsAlwaysAdvertised) {
    FakeRouter router;
    for (const std::string& bssid : {std::string(), std::string("02:00:00:00:01:00")}) {
        WifiProjectionEndpoint wifi(kService, &router, bssid);
        vesk::ServiceDiscoveryResponse response;
        wifi.addDiscoveryInfo(&response);
        ASSERT_EQ(1, response.services_size());
        EXPECT_EQ(kService, response.services(0).id());
        std::string expected = bssid.empty() ? "0A 00" : "0A 11 " + toHex(bssid);
        EXPECT_EQ(expected,
                  toHex(response.services(0).wifi_projection_service().SerializeAsString()));
    }
}

}  // namespace
