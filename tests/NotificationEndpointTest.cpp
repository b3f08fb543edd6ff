// Generic notification endpoint: subscription state, received notifications and
// acknowledgements, senders while subscribed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CallRecord.h"
#include "EndpointHarness.h"
#include "Hex.h"
#include "LogCapture.h"
#include "NotificationEndpoint.h"
#include "notification.pb.h"
#include "protos.pb.h"

namespace {

// Tests a notification endpoint whose senders work only while the phone is subscribed. Subscribe
// and unsubscribe messages delivered through the harness router flip that state and are reported
// to a recording callback object, which can also run a hook to send from inside the callback. The
// tables check how received notifications and acknowledgements are passed on, and which bytes the
// senders build from the host's arguments. Separate tests cover a closed channel, an endpoint
// without callbacks and the discovery entry.
constexpr uint8_t kService = 7;
using Lines = std::vector<std::string>;

class RecordingNotificationCallbacks : public INotificationCallbacks, public CallRecord {
public:
    void notificationSubscriptionCallback(bool subscribed) override {
        add("subscribed " + std::to_string(subscribed));
        // Runs after the line is recorded, so the record stays in delivery order even if the hook
        // itself sends messages.
        if (onSubscription) onSubscription();
    }
    // The two flags are recorded beside the values because an absent id or data field and an empty
    // one would otherwise look alike.
    void notificationCallback(const std::string& text, bool hasId, const std::string& id,
                              bool hasData, const uint8_t* data, uint32_t length) override {
        add("notification '" + text + "' " + std::to_string(hasId) + " '" + id + "' " +
            std::to_string(hasData) + " [" + toHex(data, length) + "]");
    }
    void notificationAckCallback(const std::string& id) override { add("ack '" + id + "'"); }

    std::function<void()> onSubscription;  // Run inside the subscription callback when set.
};

class NotificationEndpointTest : public ::testing::Test {
protected:
    NotificationEndpointTest() : notifications(kService, &h.router()) {
        notifications.registerCallbacks(callbacks);
        EXPECT_EQ(0, h.attach(&notifications));
    }

    // Comes before the endpoint so that the router it points to outlives it.
    EndpointHarness h;
    std::shared_ptr<RecordingNotificationCallbacks> callbacks =
        std::make_shared<RecordingNotificationCallbacks>();
    NotificationEndpoint notifications;
};

// Both senders return STATUS_INVALID_CHANNEL and queue nothing before a subscribe and again after
// an unsubscribe. In between, the notification carries its text in field 2, 12 02 68 69 for hi,
// and the acknowledgement its id in field 1. Neither subscription message is parsed: FF FF FF and
// a cut-off 0A are both accepted.
TEST_F(NotificationEndpointTest, SendersNeedASubscription) {
    EXPECT_EQ(vesk::STATUS_INVALID_CHANNEL,
              notifications.sendNotification("hi", false, "", false, nullptr, 0));
    EXPECT_EQ(vesk::STATUS_INVALID_CHANNEL, notifications.ackNotification("7"));
    EXPECT_TRUE(h.sent().empty());

    // A subscribe's body is never looked at.
    EXPECT_EQ(0, h.deliver(vesk::GENERIC_NOTIFICATION_SUBSCRIBE, "FF FF FF"));
    EXPECT_EQ(Lines{"subscribed 1"}, callbacks->take());
    EXPECT_TRUE(notifications.isSubscribed());
    EXPECT_EQ(0, notifications.sendNotification("hi", false, "", false, nullptr, 0));
    EXPECT_EQ(0, notifications.ackNotification("7"));
    EXPECT_EQ((Lines{"80 03 12 02 68 69", "80 04 0A 01 37"}), h.sent());

    EXPECT_EQ(0, h.deliver(vesk::GENERIC_NOTIFICATION_UNSUBSCRIBE, "0A"));
    EXPECT_EQ(Lines{"subscribed 0"}, callbacks->take());
    h.clearSent();
    EXPECT_EQ(vesk::STATUS_INVALID_CHANNEL,
              notifications.sendNotification("hi", false, "", false, nullptr, 0));
    EXPECT_EQ(vesk::STATUS_INVALID_CHANNEL, notifications.ackNotification("7"));
    EXPECT_TRUE(h.sent().empty());
}

// Repeated or redundant messages are still reported: an unsubscribe with no subscription and a
// second subscribe each reach the callback.
TEST_F(NotificationEndpointTest, SubscriptionsAreNotFilteredAndSeenByTheCallback) {
    std::vector<int> sendResults;
    // Captures locals of this test by reference while the callbacks object belongs to the fixture,
    // so it must not run once the body has ended.
    callbacks->onSubscription = [&] {
        sendResults.push_back(notifications.sendNotification("x", false, "", false, nullptr, 0));
    };
    EXPECT_EQ(0, h.deliver(vesk::GENERIC_NOTIFICATION_UNSUBSCRIBE, ""));
    EXPECT_EQ(0, h.deliver(vesk::GENERIC_NOTIFICATION_SUBSCRIBE, ""));
    EXPECT_EQ(0, h.deliver(vesk::GENERIC_NOTIFICATION_SUBSCRIBE, ""));
    EXPECT_EQ((Lines{"subscribed 0", "subscribed 1", "subscribed 1"}), callbacks->take());
    // The flag changes before the callback runs.
    EXPECT_EQ((std::vector<int>{-5, 0, 0}), sendResults);
    EXPECT_EQ((Lines{"80 03 12 01 78", "80 03 12 01 78"}), h.sent());
}

TEST_F(NotificationEndpointTest, ReceivedMessagesReachTheHostAndLeaveTheStateAlone) {
    // Subscribing first gives the final check its meaning: neither the accepted nor the refused
    // messages below may clear the flag.
    ASSERT_EQ(0, h.deliver(vesk::GENERIC_NOTIFICATION_SUBSCRIBE, ""));
    const Lines none;
    const Lines unexpected{"00 FF"};
    // An absent text or id arrives as an empty string, and 1A 00 counts as data of length 0 with
    // its flag set. 0F fails because its low three bits give wire type 7, which protobuf does not
    // define. The second field of an acknowledgement is accepted but not passed on. Types 0x8000
    // and 0x8005 are refused without a parse failure being logged, even with a well-formed body.
    const std::vector<EndpointCase> cases = {
        {"id and text",
         0x8003,
         "0A 01 31 12 02 68 69",
         0,
         {"notification 'hi' 1 '1' 0 []"},
         none,
         false},
        {"text only", 0x8003, "12 02 68 69", 0, {"notification 'hi' 0 '' 0 []"}, none, false},
        {"nothing", 0x8003, "", 0, {"notification '' 0 '' 0 []"}, none, false},
        {"empty data", 0x8003, "12 00 1A 00", 0, {"notification '' 0 '' 1 []"}, none, false},
        {"data", 0x8003, "1A 03 00 FF 02", 0, {"notification '' 0 '' 1 [00 FF 02]"}, none, false},
        {"truncated id", 0x8003, "0A 05 31", -253, none, unexpected, true},
        {"invalid wire type", 0x8003, "0F", -253, none, unexpected, true},
        {"ack", 0x8004, "0A 01 37 10 01", 0, {"ack '7'"}, none, false},
        {"ack without id", 0x8004, "10 00", 0, {"ack ''"}, none, false},
        {"truncated ack", 0x8004, "0A", -253, none, unexpected, true},
        {"type after the enum", 0x8005, "0A 01 37", -253, none, unexpected, false},
        {"type before the enum", 0x8000, "", -253, none, unexpected, false},
    };
    expectCases(h, cases, [&] { return callbacks->take(); });
    EXPECT_TRUE(notifications.isSubscribed());
}

TEST_F(NotificationEndpointTest, NotificationsBuiltFromTheHostsArguments) {
    ASSERT_EQ(0, h.deliver(vesk::GENERIC_NOTIFICATION_SUBSCRIBE, ""));
    const uint8_t bytes[] = {0x01, 0x02};
    struct Case {
        const char* name;
        // Deferred as a callable so that each send happens after the sent list is cleared, not
        // while the table is being built.
        std::function<int()> send;
        int status;
        const char* sentHex;  // Null: nothing queued.
    };
    // Text is written even when empty, as 12 00, whereas id and data depend on their flags: the
    // first row passes both with the flags off and neither is sent. A null pointer is fine with
    // length 0, but with length 3 the call returns -20 whether or not data was asked for.
    const Case cases[] = {
        {"empty text only",
         [&] { return notifications.sendNotification("", false, "ignored", false, bytes, 2); }, 0,
         "80 03 12 00"},
        {"id, text and data",
         [&] { return notifications.sendNotification("", true, "n1", true, bytes, 2); }, 0,
         "80 03 0A 02 6E 31 12 00 1A 02 01 02"},
        {"present but empty data",
         [&] { return notifications.sendNotification("t", false, "", true, nullptr, 0); }, 0,
         "80 03 12 01 74 1A 00"},
        {"null data with a length",
         [&] { return notifications.sendNotification("t", false, "", true, nullptr, 3); }, -20,
         nullptr},
        {"null data with a length, data not asked for",
         [&] { return notifications.sendNotification("t", false, "", false, nullptr, 3); }, -20,
         nullptr},
        {"ack of an empty id", [&] { return notifications.ackNotification(""); }, 0, "80 04 0A 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.clearSent();
        EXPECT_EQ(c.status, c.send());
        // The null check must come first, because a std::string cannot be built from a null
        // pointer.
        EXPECT_EQ(c.sentHex == nullptr ? Lines{} : Lines{c.sentHex}, h.sent());
    }
}

// The subscription flag belongs to the endpoint and survives a close. The senders therefore pass
// the subscription check and return 0, although nothing goes out on the closed channel.
TEST_F(NotificationEndpointTest, ClosingKeepsTheSubscriptionButSendsNothing) {
    ASSERT_EQ(0, h.deliver(vesk::GENERIC_NOTIFICATION_SUBSCRIBE, ""));
    ASSERT_EQ(0, h.close());
    h.clearSent();
    EXPECT_TRUE(notifications.isSubscribed());
    EXPECT_EQ(0, notifications.sendNotification("hi", false, "", false, nullptr, 0));
    EXPECT_EQ(0, notifications.ackNotification("7"));
    EXPECT_TRUE(h.channels().sent().empty());
}

// Unlike the media and navigation endpoints, which accept valid messages without callbacks, this
// one answers each type tried with an internal error and the reply 0F FF. That covers subscribe,
// 0x8001, so the flag stays false, and also the unknown 0x9000, which would otherwise be an
// unexpected message.
TEST(NotificationEndpointNoCallbacks, MessagesAreInternalErrorsAndDoNotSubscribe) {
    EndpointHarness h;
    NotificationEndpoint notifications(kService, &h.router());
    ASSERT_EQ(0, h.attach(&notifications));
    LogCapture log;
    for (uint16_t type : {0x8001, 0x8003, 0x8004, 0x8002, 0x9000}) {
        SCOPED_TRACE(type);
        h.clearSent();
        EXPECT_EQ(vesk::STATUS_INTERNAL_ERROR, h.deliver(type, "12 02 68 69"));
        EXPECT_EQ(Lines{"0F FF"}, h.sent());
        EXPECT_FALSE(notifications.isSubscribed());
    }
    // The error is not a parse failure: none of the five messages logs one.
    EXPECT_EQ(0u, log.count("Failed to parse proto at "));
}

TEST(NotificationDiscovery, EmptyDescriptor) {
    EndpointHarness h;
    NotificationEndpoint notifications(kService, &h.router());
    ASSERT_EQ(0, h.attach(&notifications, false));
    // Service number 7 in field 1, then field 13 as an empty message, 6A 00.
    EXPECT_EQ("08 07 6A 00", h.descriptorHex());
}

}  // namespace
