/*
 * Feeds hex messages into a MessageRouter and compares the status it returns with the frames a
 * recording channel manager collected. RouterFixture starts with service 0 open on channel 0; a
 * test then registers fake endpoints, opens channels for them and looks at what they received or
 * sent. An endpoint must be registered before a request for its channel can succeed. Recorded
 * frames pile up until clearSent, so a step that counts replies has to start from an empty record.
 * Tests that need a router in another starting state wire one by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Hex.h"
#include "LogCapture.h"
#include "MessageRouter.h"
#include "ProtocolEndpointBase.h"
#include "RecordingChannelManager.h"
#include "protos.pb.h"

namespace {

// Endpoint that answers every message with a fixed result and records what it got.
class FakeEndpoint : public ProtocolEndpointBase {
public:
    // The raw flag goes straight to the base. It decides which override the router calls:
    // routeMessage with a decoded type, or handleRawMessage with the bytes alone.
    FakeEndpoint(uint8_t service, IMessageRouter* router, bool raw = false)
        : ProtocolEndpointBase(service, router, raw) {}

    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override {
        // Copies the whole buffer into a string, so the record does not depend on the message
        // staying alive after the call.
        received.push_back({channel, type, std::string(message->begin(), message->begin() + message->size())});
        return result;
    }
    int handleRawMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) override {
        // A raw message comes without a type argument, so 0xFFFF fills the type field of the
        // record.
        received.push_back({channel, 0xFFFF, std::string(message->begin(), message->begin() + message->size())});
        return result;
    }
    void onChannelOpened(uint8_t channel) override {
        // The base has to run first: it marks the channel open, and a send from an endpoint whose
        // channel is not open is dropped while still reporting 0.
        ProtocolEndpointBase::onChannelOpened(channel);
        if (sendOnOpen) {
            uint8_t hello[] = {0x80, 0x01};
            queueOutgoing(hello, sizeof(hello));
        }
    }
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override {
        response->add_services()->set_id(serviceId());
    }

    struct Received {
        uint8_t channel;
        uint16_t type;
        std::string bytes;
    };
    std::vector<Received> received;  // Messages routed here, oldest first.
    // handleRawMessage returns this value too.
    int result = 0;                  // What routeMessage returns.
    bool sendOnOpen = false;         // Send 80 01 from onChannelOpened.
};

// Router wired the way the receiver wires it: service 0 on channel 0 (priority -128).
struct RouterFixture : public ::testing::Test {
    // The constructor body runs after all members exist, so control can be used here although it
    // is declared further down.
    RouterFixture() { router.openControlChannel(&control); }

    // Must stay the first member: the router reference and control both take the address of
    // h.router, and members are initialised in declaration order.
    RouterHarness h;
    MessageRouter& router = h.router;
    FakeEndpoint control{0, &h.router};
};

}  // namespace

TEST_F(RouterFixture, RoutesTypedMessagesAndAnswersRefusals) {
    FakeEndpoint sink(3, &router);
    ASSERT_EQ(0, h.openEndpoint(&sink, 5));
    h.channels.clearSent();

    struct Case {
        const char* name;
        uint8_t channel;
        std::string input;  // hex
        int endpointResult;
        int status;
        std::vector<std::string> sentOnChannel;  // hex on `channel`
    };
    // The returned status and the reply are separate results. An endpoint result of -253 or -7 is
    // turned into a reply (00 FF or 0F FF) and the caller sees 0, while -8 comes back unchanged
    // with nothing sent. Messages under two bytes have no complete type and are refused with -251.
    const Case cases[] = {
        {"unmapped channel", 9, "80 01", 0, -5, {}},
        {"one byte", 5, "80", 0, -251, {}},
        {"empty", 5, "", 0, -251, {}},
        {"handled", 5, "80 01 0A", 0, 0, {}},
        {"unexpected", 5, "80 02", -253, 0, {"00 FF"}},
        {"internal error", 5, "80 03", -7, 0, {"0F FF"}},
        {"other failure passed on", 5, "80 04", -8, -8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.channels.clearSent();
        sink.result = c.endpointResult;
        EXPECT_EQ(c.status, feedBytes(&router, c.channel, fromHex(c.input)));
        // Looks at the channel of the case alone; the loop below covers the frames of all
        // channels.
        EXPECT_EQ(c.sentOnChannel, h.channels.sentHex(c.channel));
        for (const auto& s : h.channels.sent()) {
            EXPECT_TRUE(s.encrypted);
            EXPECT_FALSE(s.control);
        }
    }
    // The first three cases are refused before the endpoint is reached, so entry 0 has to be the
    // "handled" message. Had a refused message slipped through, its bytes would sit here instead.
    ASSERT_FALSE(sink.received.empty());
    EXPECT_EQ(0x8001, sink.received[0].type);
    EXPECT_EQ(fromHex("80 01 0A"), sink.received[0].bytes);  // Type bytes still in front.
}

TEST_F(RouterFixture, MappedChannelWithoutEndpointAndRawEndpoint) {
    // The service comes first and the channel second in setupMapping.
    router.setupMapping(7, 4);  // Service 7 has no endpoint.
    // A mapped channel without an endpoint gives -4, which sets it apart from the -5 of an
    // unmapped channel.
    EXPECT_EQ(-4, feedBytes(&router, 4, fromHex("80 01")));
    EXPECT_TRUE(h.channels.sent().empty());

    FakeEndpoint raw(8, &router, true);
    ASSERT_EQ(0, h.openEndpoint(&raw, 6));
    EXPECT_EQ(0, feedBytes(&router, 6, fromHex("42")));  // No length rule for raw messages.
    ASSERT_EQ(1u, raw.received.size());
    EXPECT_EQ(fromHex("42"), raw.received[0].bytes);
}

// The endpoint result -253 makes the router send 00 FF. That send fails because channel 12 is not
// registered, and the status of the failed send replaces the 0 a delivered reply would have given.
TEST_F(RouterFixture, ErrorReplyOnUnregisteredChannelYieldsQueueStatus) {
    FakeEndpoint sink(3, &router);
    router.registerService(&sink);
    router.setupMapping(3, 12);  // Mapped, but the channel manager has no channel 12.
    sink.result = -253;
    EXPECT_EQ(-5, feedBytes(&router, 12, fromHex("80 01")));
    EXPECT_TRUE(h.channels.sent().empty());
}

// The cases share one router and build on each other. Channel 3 must still be unmapped after five
// refusals for "opened" to succeed, and the later rows rely on that success.
TEST_F(RouterFixture, ChannelOpenChecksInOrderAndAnswersOnTheSameChannel) {
    FakeEndpoint a(1, &router);
    FakeEndpoint b(2, &router);
    router.registerService(&a);
    router.registerService(&b);

    struct Case {
        const char* name;
        uint8_t channel;
        int32_t service;
        int status;
        const char* reply;  // On `channel`, channel-control, encrypted.
    };
    // A reply is the type 00 08, the tag 08 and the status as a varint. Negative values are
    // sign-extended to 64 bits and take ten bytes: -5 starts with FB, -254 with 82 FE. Service 257
    // cut to eight bits would be 1, a registered and idle endpoint, so the request would wrongly
    // succeed. "Same channel again" names a free service and still gets -5, which shows that the
    // channel is checked before the endpoint.
    const Case cases[] = {
        {"control channel already mapped", 0, 0, -5, "00 08 08 FB FF FF FF FF FF FF FF FF 01"},
        {"service 255", 3, 255, -4, "00 08 08 FC FF FF FF FF FF FF FF FF 01"},
        {"service 256 is not cut to 0", 3, 256, -4, "00 08 08 FC FF FF FF FF FF FF FF FF 01"},
        {"service 257 is not cut to 1", 3, 257, -4, "00 08 08 FC FF FF FF FF FF FF FF FF 01"},
        {"negative service", 3, -1, -4, "00 08 08 FC FF FF FF FF FF FF FF FF 01"},
        {"no endpoint", 3, 9, -4, "00 08 08 FC FF FF FF FF FF FF FF FF 01"},
        {"opened", 3, 1, 0, "00 08 08 00"},
        {"same channel again", 3, 2, -5, "00 08 08 FB FF FF FF FF FF FF FF FF 01"},
        {"endpoint busy on another channel", 4, 1, -254,
         "00 08 08 82 FE FF FF FF FF FF FF FF 01"},
        {"second endpoint", 4, 2, 0, "00 08 08 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.channels.clearSent();
        EXPECT_EQ(c.status, openChannelThroughRouter(&router, c.channel, c.service, 5));
        auto sent = h.channels.sent();
        // One request gives exactly one answer, whether it is granted or refused.
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(c.channel, sent[0].channel);
        EXPECT_TRUE(sent[0].control);
        EXPECT_TRUE(sent[0].encrypted);
        EXPECT_EQ(c.reply, toHex(sent[0].bytes));
    }
    EXPECT_TRUE(a.isChannelOpen());
    // The refused request for channel 4 must not have moved the endpoint away from channel 3.
    EXPECT_EQ(3, a.channelId());
    EXPECT_TRUE(b.isChannelOpen());
    EXPECT_EQ(4, b.channelId());
    EXPECT_EQ(1, router.serviceForChannel(3));
    EXPECT_EQ(5, h.channels.priorityOf(3));
}

// Service 1 is registered and idle, and channel 0 is free after the close, so the -4 comes from
// the rule that ties channel 0 to service 0.
TEST_F(RouterFixture, ControlChannelReopenAfterCloseTakesOnlyService0) {
    FakeEndpoint a(1, &router);
    router.registerService(&a);
    EXPECT_EQ(0, closeChannelThroughRouter(&router, 0));
    EXPECT_FALSE(h.channels.isRegistered(0));
    EXPECT_EQ(-4, openChannelThroughRouter(&router, 0, 1));
    EXPECT_EQ(0, openChannelThroughRouter(&router, 0, 0));
    EXPECT_TRUE(control.isChannelOpen());
}

TEST_F(RouterFixture, PriorityIsNarrowedToEightBits) {
    FakeEndpoint a(1, &router);
    router.registerService(&a);
    // 0x17F is 383; its low eight bits are 0x7F, which is 127.
    EXPECT_EQ(0, openChannelThroughRouter(&router, 3, 1, 0x17F));
    EXPECT_EQ(127, h.channels.priorityOf(3));
}

TEST_F(RouterFixture, OpenAnswerPrecedesWhatTheEndpointSendsOnOpening) {
    FakeEndpoint a(1, &router);
    a.sendOnOpen = true;
    router.registerService(&a);
    EXPECT_EQ(0, openChannelThroughRouter(&router, 3, 1));
    // The grant has to come first, or the phone would receive 80 01 on a channel it does not yet
    // know to be open.
    EXPECT_EQ((std::vector<std::string>{"00 08 08 00", "80 01"}), h.channels.sentHex(3));
}

TEST_F(RouterFixture, FailedRegistrationUndoesTheMapping) {
    FakeEndpoint a(1, &router);
    router.registerService(&a);
    // Registered behind the router's back: the router has no mapping for channel 3, so its own
    // checks pass and the failure comes from the channel manager.
    h.channels.registerChannel(3, 0);  // Someone else holds the channel.
    EXPECT_EQ(-5, openChannelThroughRouter(&router, 3, 1));
    EXPECT_EQ((std::vector<std::string>{"00 08 08 FB FF FF FF FF FF FF FF FF 01"}),
              h.channels.sentHex(3));
    EXPECT_EQ(kNoService, router.serviceForChannel(3));
    EXPECT_FALSE(a.isChannelOpen());
    // A mapping left behind would deliver this message to the endpoint and return 0.
    EXPECT_EQ(-5, feedBytes(&router, 3, fromHex("80 01")));
}

// A refusal may leave neither a mapping nor a registration, since either one would make the second
// request fail with -5. The record is not cleared in between, so it holds the refusal followed by
// the grant.
TEST_F(RouterFixture, RefusedChannelCanBeOpenedLater) {
    FakeEndpoint a(1, &router);
    EXPECT_EQ(-4, openChannelThroughRouter(&router, 3, 1));  // Not registered yet.
    EXPECT_EQ(kNoService, router.serviceForChannel(3));
    router.registerService(&a);
    EXPECT_EQ(0, openChannelThroughRouter(&router, 3, 1));
    EXPECT_TRUE(a.isChannelOpen());
    EXPECT_EQ((std::vector<std::string>{"00 08 08 FC FF FF FF FF FF FF FF FF 01", "00 08 08 00"}),
              h.channels.sentHex(3));
}

// The fixture is no use here, as channels can already be opened in it. This wiring does the same
// steps for service 0 but sets no TLS wrapper.
TEST(RouterAuthTest, ChannelOpenRefusedBeforeAuthentication) {
    RecordingChannelManager channels;
    MessageRouter router;
    router.init(&channels);
    FakeEndpoint control(0, &router);
    FakeEndpoint a(1, &router);
    router.registerService(&control);
    router.registerService(&a);
    router.setupMapping(0, 0);
    channels.registerChannel(0, -128);

    LogCapture log;
    // Unlike the other refusals, this one sends no answer; the log line is its one visible trace.
    EXPECT_EQ(-3, openChannelThroughRouter(&router, 3, 1));
    EXPECT_FALSE(a.isChannelOpen());
    EXPECT_FALSE(channels.isRegistered(3));
    EXPECT_EQ(kNoService, router.serviceForChannel(3));
    EXPECT_TRUE(channels.sent().empty());
    EXPECT_TRUE(log.contains("before authentication"));

    // Setting the wrapper is what lifts the refusal. The same request then succeeds without any
    // other change, and the router has passed the wrapper on to the channel manager.
    PassThroughTlsWrapper ssl;
    router.setSslWrapper(&ssl);
    EXPECT_EQ(&ssl, channels.sslWrapper());
    EXPECT_EQ(0, openChannelThroughRouter(&router, 3, 1));
}

TEST_F(RouterFixture, MalformedAndOtherChannelControlFrames) {
    LogCapture log;
    EXPECT_EQ(-251, feedControlFrame(&router, 0, fromHex("00")));
    EXPECT_EQ(-251, feedControlFrame(&router, 0, ""));
    // Open request without its required fields.
    EXPECT_EQ(-5, feedControlFrame(&router, 3, fromHex("00 07 08 02")));
    // FF has its continuation bit set and nothing follows, so even the first field tag is
    // incomplete.
    EXPECT_EQ(-5, feedControlFrame(&router, 3, fromHex("00 07 FF")));
    // Counted before the close frame below is fed: the four frames so far give two such messages,
    // and a further parse failure could change the number.
    EXPECT_EQ(2u, log.count("Failed to parse proto at "));
    EXPECT_TRUE(h.channels.sent().empty());
    // Close notification whose body does not parse.
    EXPECT_EQ(-5, feedControlFrame(&router, 0, fromHex("00 09 0A")));
    // Channel-control frames are handled by the router itself and do not reach the endpoint.
    EXPECT_EQ(0, control.received.size());

    // A type the phone must not send: 00 FF on a registered channel, nothing elsewhere.
    EXPECT_EQ(0, feedControlFrame(&router, 0, fromHex("00 08 08 00")));
    auto sent = h.channels.sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("00 FF", toHex(sent[0].bytes));
    EXPECT_FALSE(sent[0].control);
    EXPECT_TRUE(sent[0].encrypted);
    h.channels.clearSent();
    // The same frame on channel 9 also calls for a 00 FF reply, but that channel is not
    // registered, so the failed send shows up as -5.
    EXPECT_EQ(-5, feedControlFrame(&router, 9, fromHex("00 08 08 00")));
    EXPECT_TRUE(h.channels.sent().empty());
}

TEST_F(RouterFixture, ChannelClose) {
    FakeEndpoint a(1, &router);
    router.registerService(&a);
    EXPECT_EQ(-5, closeChannelThroughRouter(&router, 3));  // Not mapped.

    router.setupMapping(9, 3);  // No endpoint for service 9.
    EXPECT_EQ(-4, closeChannelThroughRouter(&router, 3));

    router.setupMapping(1, 3);  // Mapped, but the endpoint's channel is not open.
    EXPECT_EQ(-7, closeChannelThroughRouter(&router, 3));
    // A failed close keeps the mapping.
    EXPECT_EQ(1, router.serviceForChannel(3));
    EXPECT_TRUE(h.channels.sent().empty());  // No reply for a close, not even 0F FF.

    // Mapping the channel to kNoService frees it. Without this step the open request would meet a
    // mapped channel and be refused with -5.
    router.setupMapping(kNoService, 3);
    ASSERT_EQ(0, openChannelThroughRouter(&router, 3, 1));
    h.channels.clearSent();
    EXPECT_EQ(0, closeChannelThroughRouter(&router, 3));
    EXPECT_FALSE(a.isChannelOpen());
    EXPECT_FALSE(h.channels.isRegistered(3));
    EXPECT_EQ(kNoService, router.serviceForChannel(3));
    EXPECT_TRUE(h.channels.sent().empty());
    // After a close the endpoint can be opened again on the same channel.
    EXPECT_TRUE(a.mayOpenChannel(3));
}

TEST_F(RouterFixture, HostCloseSendsNotificationAndUnmaps) {
    FakeEndpoint a(1, &router);
    ASSERT_EQ(0, h.openEndpoint(&a, 3));
    EXPECT_FALSE(router.closeChannel(7));
    EXPECT_TRUE(router.closeChannel(3));
    auto sent = h.channels.sent();
    ASSERT_EQ(1u, sent.size());
    // The notification is type 9 with an empty body.
    EXPECT_EQ("00 09", toHex(sent[0].bytes));
    EXPECT_TRUE(sent[0].control);
    EXPECT_TRUE(sent[0].encrypted);
    EXPECT_EQ(kNoService, router.serviceForChannel(3));
    EXPECT_TRUE(a.isChannelOpen());  // The endpoint is not told.
}

namespace {

// Endpoint with nothing but the base behaviour; exposes the base's send operations.
class BareEndpoint : public ProtocolEndpointBase {
public:
    // routeMessage and handleRawMessage are not overridden, so calls to them show the results of
    // the base.
    BareEndpoint(uint8_t service, IMessageRouter* router) : ProtocolEndpointBase(service, router) {}
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse*) override {}
    int send(const char* hex) {
        std::string bytes = fromHex(hex);
        return queueOutgoing(&bytes[0], static_cast<unsigned int>(bytes.size()));
    }
    int sendPlain(const char* hex) {
        std::string bytes = fromHex(hex);
        return queueOutgoingUnencrypted(&bytes[0], static_cast<unsigned int>(bytes.size()));
    }
    int sendTyped(uint16_t type, const google::protobuf::MessageLite& message) {
        return sendMessage(type, message);
    }
};

}  // namespace

TEST(EndpointBaseTest, SendsOnlyWhileItsChannelIsOpen) {
    RouterHarness h;
    // The channel manager knows channel 5 from the start, so a message missing from the record was
    // held back by the endpoint.
    h.channels.registerChannel(5, 0);
    BareEndpoint e(4, &h.router);
    vesk::ChannelOpenResponse incomplete;  // status is required: cannot be marshalled.

    // Fresh: nothing goes out, every send reports 0.
    EXPECT_EQ(0, e.send("80 01"));
    EXPECT_EQ(0, e.sendPlain("80 02"));
    EXPECT_EQ(0, e.sendTyped(0x8003, incomplete));
    EXPECT_TRUE(h.channels.sent().empty());
    EXPECT_TRUE(e.mayOpenChannel(5));

    e.onChannelOpened(5);
    // An open endpoint refuses any further channel, not just its own.
    EXPECT_FALSE(e.mayOpenChannel(6));
    EXPECT_EQ(0, e.send("80 01"));
    EXPECT_EQ(0, e.sendPlain("80 02"));
    // The same incomplete message reported 0 while the channel was closed, so the open check comes
    // before marshalling.
    EXPECT_EQ(-7, e.sendTyped(0x8003, incomplete));
    auto sent = h.channels.sent();
    // The typed message that failed leaves no frame behind.
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(5, sent[0].channel);
    EXPECT_TRUE(sent[0].encrypted);
    EXPECT_FALSE(sent[1].encrypted);
    EXPECT_EQ((std::vector<std::string>{"80 01", "80 02"}), h.channels.sentHex(5));

    EXPECT_TRUE(e.onChannelClosed(5));
    // Closing a second time reports false because the channel is no longer open.
    EXPECT_FALSE(e.onChannelClosed(5));
    EXPECT_TRUE(e.mayOpenChannel(5));
    h.channels.clearSent();
    EXPECT_EQ(0, e.send("80 01"));
    EXPECT_TRUE(h.channels.sent().empty());

    EXPECT_EQ(-4, e.routeMessage(5, 0x8001, std::make_shared<IoBuffer>(2)));
    EXPECT_EQ(-4, e.handleRawMessage(5, std::make_shared<IoBuffer>(2)));
}

// Endpoints are registered as 3, 0, 1 and listed as 0, 1, 3, so discovery follows the service id.
// registerService refuses an id already taken; updateService does the reverse and needs an
// existing entry.
TEST(RouterServiceTest, RegistrationAndDiscoveryOrder) {
    MessageRouter router;
    FakeEndpoint e3(3, &router), e0(0, &router), e1(1, &router), dup(1, &router);
    FakeEndpoint none(kNoService, &router);
    EXPECT_TRUE(router.registerService(&e3));
    EXPECT_TRUE(router.registerService(&e0));
    EXPECT_TRUE(router.registerService(&e1));
    EXPECT_FALSE(router.registerService(&dup));
    EXPECT_FALSE(router.registerService(&none));
    EXPECT_FALSE(router.updateService(&none));
    FakeEndpoint e7(7, &router);
    EXPECT_FALSE(router.updateService(&e7));
    EXPECT_TRUE(router.updateService(&dup));
    EXPECT_EQ(&dup, router.endpoint(1));

    vesk::ServiceDiscoveryResponse response;
    router.populateServiceDiscoveryResponse(&response);
    // There are three entries, not four, because dup took the place of e1.
    ASSERT_EQ(3, response.services_size());
    EXPECT_EQ(0, response.services(0).id());
    EXPECT_EQ(1, response.services(1).id());
    EXPECT_EQ(3, response.services(2).id());
}

namespace {

class FixedListener : public IConnectionConfigurationListener {
public:
    explicit FixedListener(vesk::ConnectionConfiguration config) : mConfig(std::move(config)) {}
    void applyConnectionConfiguration(const vesk::ConnectionConfiguration& config) override {
        // Stores the serialized form, a snapshot that later changes to the configuration cannot
        // touch.
        applied.push_back(config.SerializeAsString());
    }
    vesk::ConnectionConfiguration getConnectionConfiguration() override { return mConfig; }
    std::vector<std::string> applied;  // Serialized configurations applied, oldest first.

private:
    vesk::ConnectionConfiguration mConfig;  // Answer of getConnectionConfiguration.
};

}  // namespace

TEST(RouterListenerTest, MergesInRegistrationOrderAndAppliesToAll) {
    vesk::ConnectionConfiguration first, second;
    first.mutable_ping_configuration()->set_interval_ms(1000);
    first.mutable_ping_configuration()->set_timeout_ms(3000);
    second.mutable_ping_configuration()->set_interval_ms(500);
    second.mutable_wireless_tcp_configuration()->set_tcp_setting_3(7);
    FixedListener a(first), b(second);

    MessageRouter router;
    EXPECT_EQ("", router.getConnectionConfiguration().SerializeAsString());
    router.registerConnectionConfigurationListener(&a);
    router.registerConnectionConfigurationListener(&b);
    vesk::ConnectionConfiguration merged = router.getConnectionConfiguration();
    // The later listener wins field by field: its 500 replaces 1000, while the timeout of 3000
    // survives because the second configuration leaves it unset.
    EXPECT_EQ(500u, merged.ping_configuration().interval_ms());
    EXPECT_EQ(3000u, merged.ping_configuration().timeout_ms());
    EXPECT_EQ(7u, merged.wireless_tcp_configuration().tcp_setting_3());

    router.applyConnectionConfiguration(second);
    EXPECT_EQ(1u, a.applied.size());
    EXPECT_EQ(1u, b.applied.size());

    router.unregisterConnectionConfigurationListener(&a);
    // Removing a listener that is already gone has no effect.
    router.unregisterConnectionConfigurationListener(&a);
    EXPECT_EQ(500u, router.getConnectionConfiguration().ping_configuration().interval_ms());
    EXPECT_FALSE(router.getConnectionConfiguration().ping_configuration().has_timeout_ms());

    router.shutdown();
    // The second listener was still registered, so the empty result shows that shutdown drops the
    // listeners.
    EXPECT_EQ("", router.getConnectionConfiguration().SerializeAsString());
}

TEST(RouterMarshallTest, TypeInFrontAndMissingRequiredFieldsRefused) {
    MessageRouter router;
    IoBuffer out;
    vesk::ChannelOpenResponse response;
    EXPECT_FALSE(router.marshallProto(8, response, &out));  // status is required.
    // A refused message leaves the buffer empty, without even the type bytes.
    EXPECT_EQ(0u, out.size());
    response.set_status(vesk::STATUS_SUCCESS);
    ASSERT_TRUE(router.marshallProto(8, response, &out));
    EXPECT_EQ("00 08 08 00", toHex(out.begin(), out.size()));
    vesk::ByeByeResponse empty;
    ASSERT_TRUE(router.marshallProto(0x1234, empty, &out));
    // The buffer held four bytes from the previous call; marshalling replaces them instead of
    // appending. 0x1234 also shows that the high byte of the type goes first.
    EXPECT_EQ("12 34", toHex(out.begin(), out.size()));

    // Sending without a channel manager fails cleanly.
    uint8_t bytes[] = {0, 1};
    EXPECT_EQ(-5, router.queueOutgoing(0, bytes, 2));
    EXPECT_EQ(-5, router.queueOutgoingUnencrypted(0, bytes, 2));
}
