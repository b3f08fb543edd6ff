// Bluetooth endpoint: discovery entry, pairing request and answers, authentication.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BluetoothEndpoint.h"
#include "EndpointWire.h"
#include "Hex.h"
#include "LogCapture.h"
#include "RecordingChannelManager.h"
#include "bluetooth.pb.h"
#include "protos.pb.h"

namespace {

// Checks a Bluetooth endpoint from both sides: what it announces in service discovery and what it
// exchanges with the phone once its channel is open. Messages from the phone go through the real
// router to the endpoint, which calls the host's callbacks; the host answers by calling the
// endpoint, and the answer is read back from the recording channel manager. Discovery entries are
// read directly from the endpoint and need no open channel. Tests of a closed channel or missing
// callbacks build their own endpoint instead of using the fixture.
constexpr uint8_t kService = 9;
constexpr uint8_t kChannel = 6;

class RecordingCallbacks : public IBluetoothCallbacks {
public:
    // The request is recorded before the answer runs. The answer runs on the same call stack, so
    // the response is sent while the router is still delivering the request. An empty answer
    // leaves the request unanswered.
    void onPairingRequest(const std::string& phoneAddress, int pairingMethod) override {
        requests.push_back(phoneAddress + "/" + std::to_string(pairingMethod));
        if (answer) answer();
    }
    void onAuthenticationResult(int status) override { results.push_back(status); }

    std::function<void()> answer;       // Run inside onPairingRequest when set.
    std::vector<std::string> requests;  // "address/method" per pairing request.
    std::vector<int> results;           // Status per authentication result.
};

// Builds the form that sentMessages() returns, for example "6: 00 FF". Having the channel in the
// text makes a reply on a wrong channel fail the comparison.
std::string sentOn(const std::string& hex) {
    return std::to_string(kChannel) + ": " + hex;
}

class BluetoothEndpointTest : public ::testing::Test {
protected:
    // The endpoint keeps working with h.router, so h has to be declared before it and is destroyed
    // after it. Callbacks and the pairing method are in place before the channel opens.
    BluetoothEndpointTest() : bluetooth(kService, &h.router) {
        bluetooth.registerCallbacks(callbacks);
        EXPECT_EQ(0, bluetooth.registerPairingMethod(vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON));
        EXPECT_EQ(0, h.openEndpoint(&bluetooth, kChannel));
    }
    // Through the real router; its result (0 once an error reply is queued).
    int deliver(uint16_t type, const std::string& bodyHex) {
        return feedBytes(&h.router, kChannel, typedHex(type, bodyHex));
    }
    std::vector<std::string> sent() const { return sentMessages(h.channels); }

    RouterHarness h;
    std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>();
    BluetoothEndpoint bluetooth;
};

// Returns the bytes of the Bluetooth part alone; the service id is checked here and left out of
// the result. Each call fills a new response, so a test can ask again after changing the endpoint.
std::string descriptorHex(BluetoothEndpoint& endpoint) {
    vesk::ServiceDiscoveryResponse response;
    endpoint.addDiscoveryInfo(&response);
    EXPECT_EQ(1, response.services_size());
    EXPECT_EQ(kService, response.services(0).id());
    EXPECT_TRUE(response.services(0).has_bluetooth_service());
    return toHex(response.services(0).bluetooth_service().SerializeAsString());
}

// ---------------------------------------------------------------------------
// Discovery entry.

TEST(BluetoothDiscovery, AddressAlwaysPresentAndMethodsAscendingPacked) {
    RouterHarness h;
    BluetoothEndpoint bluetooth(kService, &h.router);
    // Field 1 with length 0: the address is written even though none has been registered.
    EXPECT_EQ("0A 00", descriptorHex(bluetooth));

    EXPECT_EQ(0, bluetooth.registerPairingMethod(4));
    EXPECT_EQ(0, bluetooth.registerPairingMethod(2));
    // Registering a method again succeeds but adds nothing. 4, 2, 2 comes out as 12 02 02 04,
    // sorted and packed into one field.
    EXPECT_EQ(0, bluetooth.registerPairingMethod(2));
    EXPECT_EQ("0A 00 12 02 02 04", descriptorHex(bluetooth));

    // This value is -1, which takes ten bytes as a varint and sorts before 2 and 4. That makes the
    // packed length 10 + 1 + 1 = 12, or 0C. The address length 11 is hex for 17 characters.
    EXPECT_EQ(0, bluetooth.registerPairingMethod(vesk::BLUETOOTH_PAIRING_UNAVAILABLE));
    bluetooth.registerCarBluetoothAddress("00:1A:7D:DA:71:13");
    EXPECT_EQ("0A 11 " + toHex(std::string("00:1A:7D:DA:71:13")) +
                  " 12 0C FF FF FF FF FF FF FF FF FF 01 02 04",
              descriptorHex(bluetooth));
}

TEST(BluetoothDiscovery, InvalidPairingMethodsAreRefused) {
    RouterHarness h;
    BluetoothEndpoint bluetooth(kService, &h.router);
    LogCapture log;
    // Values next to accepted ones: -1, 2 and 4 are taken in the test above. A refused value costs
    // one log line and leaves the discovery entry as it was.
    for (int method : {0, 5, -2}) {
        EXPECT_EQ(vesk::STATUS_INVALID_INPUT, bluetooth.registerPairingMethod(method)) << method;
    }
    EXPECT_EQ(3u, log.lines().size());
    EXPECT_EQ("0A 00", descriptorHex(bluetooth));
}

// ---------------------------------------------------------------------------
// Pairing.

TEST_F(BluetoothEndpointTest, PairingRequestReachesTheHostWhoseAnswerIsSent) {
    struct Case {
        const char* name;
        // Runs inside the pairing callback. An empty function stands for a host that does not
        // answer, and goes with a null responseHex.
        std::function<void()> answer;
        const char* responseHex;
    };
    // Field 1 is the status and field 2 the paired flag. F6 ... 01 is -10 and F5 ... 01 is -11,
    // both sent with the flag at 0.
    const Case cases[] = {
        {"ready, already paired", [&] { bluetooth.onReadyForPairing(true); }, "80 02 08 00 10 01"},
        {"ready, not paired", [&] { bluetooth.onReadyForPairing(false); }, "80 02 08 00 10 00"},
        {"delayed", [&] { bluetooth.requestDelayedPairing(); },
         "80 02 08 F6 FF FF FF FF FF FF FF FF 01 10 00"},
        {"unavailable", [&] { bluetooth.sendBluetoothUnavailable(); },
         "80 02 08 F5 FF FF FF FF FF FF FF FF 01 10 00"},
        {"no answer", nullptr, nullptr},
    };
    const std::string address = "00:1A:7D:DA:71:13";
    const std::string request = "0A 11 " + toHex(address) + " 10 02";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.channels.clearSent();
        callbacks->requests.clear();
        // Must be set before the delivery, which runs it.
        callbacks->answer = c.answer;
        EXPECT_EQ(0, deliver(vesk::BLUETOOTH_MESSAGE_PAIRING_REQUEST, request));
        EXPECT_EQ(std::vector<std::string>{address + "/2"}, callbacks->requests);
        // A null pointer must not reach sentOn(), which would build a std::string from it.
        if (c.responseHex == nullptr) {
            EXPECT_TRUE(sent().empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{sentOn(c.responseHex)}, sent());
        }
    }
}

TEST_F(BluetoothEndpointTest, UnparsableOrForeignMessagesAreUnexpected) {
    struct Case {
        const char* name;
        uint16_t type;
        const char* bodyHex;
    };
    // "0A 01 41" is a one-letter address without field 2. A method of 0 or a status of 7 is
    // treated like a missing field, and "08" is a tag without its value.
    const Case cases[] = {
        {"request without method", vesk::BLUETOOTH_MESSAGE_PAIRING_REQUEST, "0A 01 41"},
        {"request with method 0", vesk::BLUETOOTH_MESSAGE_PAIRING_REQUEST, "0A 01 41 10 00"},
        {"request without address", vesk::BLUETOOTH_MESSAGE_PAIRING_REQUEST, "10 02"},
        {"result without status", vesk::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT, ""},
        {"result with status 7", vesk::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT, "08 07"},
        {"truncated result", vesk::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT, "08"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.channels.clearSent();
        EXPECT_EQ(0, deliver(c.type, c.bodyHex));
        EXPECT_EQ(std::vector<std::string>{sentOn("00 FF")}, sent());
    }
    // The log is not cleared inside the loop, so this expects one line for each case.
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), log.count("Failed to parse proto at "));
    // The head unit's own messages and unknown types: no parse, no parse log line.
    log.clear();
    for (uint16_t type : {0x8002, 0x8003, 0x8005}) {
        h.channels.clearSent();
        // This body would be a valid pairing response (type 0x8002), so it is the type that gets
        // the message refused.
        EXPECT_EQ(0, deliver(type, "08 00 10 01")) << type;
        EXPECT_EQ(std::vector<std::string>{sentOn("00 FF")}, sent());
    }
    EXPECT_EQ(0u, log.count("Failed to parse proto at "));
    // Covers both loops: none of the refused messages reached the host.
    EXPECT_TRUE(callbacks->requests.empty());
    EXPECT_TRUE(callbacks->results.empty());
}

// ---------------------------------------------------------------------------
// Authentication.

TEST_F(BluetoothEndpointTest, AuthenticationDataGoesOutAndIsNeverLogged) {
    const std::string secret = "483921-secret";
    // Capturing starts before the first send, so the search at the end covers the successful call
    // and the refused one.
    LogCapture log;
    EXPECT_EQ(0, bluetooth.sendAuthData(secret, vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON));
    // 0D is the length of the 13 characters, and 10 02 is the method.
    EXPECT_EQ(std::vector<std::string>{sentOn("80 03 0A 0D " + toHex(secret) + " 10 02")}, sent());

    h.channels.clearSent();
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT, bluetooth.sendAuthData(secret, 0));
    EXPECT_TRUE(sent().empty());
    for (const std::string& line : log.lines()) {
        // Searching for the leading digits finds a shortened copy of the data as well as a full
        // one.
        EXPECT_EQ(std::string::npos, line.find("483921")) << line;
    }
}

TEST_F(BluetoothEndpointTest, AuthenticationResultReachesTheHost) {
    EXPECT_EQ(0, deliver(vesk::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT, "08 00"));
    // F1 ... 01 is -15. A negative status reaches the host unchanged, just like 0, and neither
    // result is answered.
    EXPECT_EQ(0, deliver(vesk::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT,
                         "08 F1 FF FF FF FF FF FF FF FF 01"));
    EXPECT_EQ((std::vector<int>{0, vesk::STATUS_BLUETOOTH_AUTH_DATA_MISMATCH}), callbacks->results);
    EXPECT_TRUE(sent().empty());
}

TEST(BluetoothEndpointClosed, SendsWhileClosedAreDropped) {
    RouterHarness h;
    BluetoothEndpoint bluetooth(kService, &h.router);
    // The result is 0 although nothing goes out, so a caller cannot tell from it that the data was
    // dropped.
    EXPECT_EQ(0, bluetooth.sendAuthData("x", vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON));
    bluetooth.onReadyForPairing(true);
    EXPECT_TRUE(sentMessages(h.channels).empty());
}

TEST(BluetoothEndpointNoCallbacks, MessagesWithoutCallbacksAreInternalErrors) {
    RouterHarness h;
    BluetoothEndpoint bluetooth(kService, &h.router);
    ASSERT_EQ(0, h.openEndpoint(&bluetooth, kChannel));
    LogCapture log;
    // Both bodies are well formed. A parse failure would be answered with 00 FF, so 0F FF shows
    // that the message got as far as the missing callbacks.
    EXPECT_EQ(0, feedBytes(&h.router, kChannel,
                           typedHex(vesk::BLUETOOTH_MESSAGE_PAIRING_REQUEST, "0A 01 41 10 02")));
    EXPECT_EQ(0, feedBytes(&h.router, kChannel,
                           typedHex(vesk::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT, "08 00")));
    EXPECT_EQ((std::vector<std::string>{sentOn("0F FF"), sentOn("0F FF")}),
              sentMessages(h.channels));
    EXPECT_EQ(1u, log.count("Bluetooth pairing request with no callbacks registered"));
    EXPECT_EQ(1u, log.count("Bluetooth authentication result 0 with no callbacks registered"));
}

}  // namespace
