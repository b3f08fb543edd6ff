#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Channel.h"
#include "ChannelManagerTestFakes.h"
#include "ConnectionConfigurationCallbacksAdapter.h"
#include "Frame.h"
#include "Hex.h"
#include "IConnectionConfigurationCallbacks.h"
#include "LogCapture.h"
#include "LogLimit.h"
#include "MessageRouter.h"
#include "MonotonicClock.h"
#include "NullControllerCallbacks.h"
#include "PassThroughTlsWrapper.h"
#include "PingService.h"
#include "ProtocolEndpointBase.h"
#include "SslWrapper.h"
#include "VeskReceiver.h"
#include "protos.pb.h"

namespace {

class QuietCallbacks : public NullControllerCallbacks {
public:
    void unrecoverableErrorCallback(vesk::MessageStatus status) override {
        errors.push_back(status);
    }
    std::vector<int> errors;  // Unrecoverable errors reported.
};

class Endpoint : public ProtocolEndpointBase {
public:
    Endpoint(uint8_t id, IMessageRouter* router) : ProtocolEndpointBase(id, router) {}
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override {
        response->add_services()->set_id(serviceId());
    }
};

// Host TCP settings: getters answer fixed values, setters are recorded.
class TcpSettings : public IConnectionConfigurationCallbacks {
public:
    TcpSettings(int s3, int s4, int s5) : v3(s3), v4(s4), v5(s5) {}
    int getTcpSetting4() override { return v4; }
    int getTcpSetting3() override { return v3; }
    int getTcpSetting5() override { return v5; }
    void setTcpSetting3(uint32_t v) override { set.push_back("3=" + std::to_string(v)); }
    void setTcpSetting5(uint32_t v) override { set.push_back("5=" + std::to_string(v)); }
    void setTcpSetting4(uint32_t v) override { set.push_back("4=" + std::to_string(v)); }
    int v3, v4, v5;                // Getter answers.
    std::vector<std::string> set;  // Setter calls in order.
};

// Wire bytes of the next frame the writer would get.
std::string nextFrame(VeskReceiver* receiver) {
    IoBuffer out;
    if (!receiver->getEncodedFrame(&out)) return "none";
    return toHex(out.begin(), out.size());
}

}  // namespace

TEST(ReceiverTest, InitWiresTheControlChannel) {
    auto receiver = std::make_shared<VeskReceiver>();
    auto callbacks = std::make_shared<QuietCallbacks>();
    EXPECT_TRUE(receiver->init(callbacks));
    auto channel0 = receiver->channelManager().getChannel(0);
    ASSERT_NE(nullptr, channel0);
    EXPECT_EQ(-128 + 127, static_cast<int8_t>(channel0->priority()));
    EXPECT_EQ(0, receiver->router().serviceForChannel(0));
    EXPECT_EQ(&receiver->controller(), receiver->router().endpoint(0));
    EXPECT_TRUE(receiver->controller().isChannelOpen());
    EXPECT_EQ(0, receiver->controller().channelId());

    Endpoint another0(0, &receiver->router());
    EXPECT_FALSE(receiver->registerService(&another0));
    Endpoint none(kNoService, &receiver->router());
    EXPECT_FALSE(receiver->registerService(&none));
    Endpoint video(1, &receiver->router());
    EXPECT_TRUE(receiver->registerService(&video));

    // The channel manager reports to the controller's host.
    receiver->router().unrecoverableError(vesk::STATUS_FRAMING_ERROR);
    EXPECT_EQ((std::vector<int>{-251}), callbacks->errors);
    receiver->shutdown();
}

TEST(ReceiverTest, StartQueuesExactlyTheVersionRequest) {
    auto receiver = std::make_shared<VeskReceiver>();
    receiver->init(std::make_shared<QuietCallbacks>());
    EXPECT_EQ(0, receiver->start());
    EXPECT_EQ("00 03 00 06 00 01 00 04 00 03", nextFrame(receiver.get()));
    receiver->prepareShutdown();
    EXPECT_EQ("none", nextFrame(receiver.get()));
    receiver->shutdown();
}

TEST(ReceiverTest, ConnectionConfigurationOfAFreshReceiverAndTheAdapter) {
    VeskReceiver receiver;
    receiver.init(std::make_shared<QuietCallbacks>());
    EXPECT_EQ("0A 0B 08 B8 17 10 E8 07 18 C8 01 20 05",
              toHex(receiver.router().getConnectionConfiguration().SerializeAsString()));

    auto settings = std::make_shared<TcpSettings>(-1, 7, 9);
    EXPECT_TRUE(receiver.setTransportConfigurationListener(settings));
    EXPECT_FALSE(receiver.setTransportConfigurationListener(settings));
    vesk::ConnectionConfiguration merged = receiver.router().getConnectionConfiguration();
    EXPECT_TRUE(merged.has_ping_configuration());
    const vesk::WirelessTcpConfiguration& tcp = merged.wireless_tcp_configuration();
    EXPECT_FALSE(tcp.has_tcp_setting_3());
    EXPECT_EQ(7u, tcp.tcp_setting_4());
    EXPECT_EQ(9u, tcp.tcp_setting_5());

    // The phone's settings reach both listeners.
    vesk::ConnectionConfiguration phone;
    phone.mutable_ping_configuration()->set_interval_ms(500);
    phone.mutable_wireless_tcp_configuration()->set_tcp_setting_5(11);
    phone.mutable_wireless_tcp_configuration()->set_tcp_setting_3(12);
    phone.mutable_wireless_tcp_configuration()->set_tcp_setting_1(13);
    receiver.router().applyConnectionConfiguration(phone);
    EXPECT_EQ((std::vector<std::string>{"3=12", "5=11"}), settings->set);
    EXPECT_EQ(500u,
              receiver.router().getConnectionConfiguration().ping_configuration().interval_ms());
    receiver.shutdown();
}

TEST(ReceiverTest, AdapterWithoutHostValues) {
    ConnectionConfigurationCallbacksAdapter adapter(std::make_shared<TcpSettings>(-1, -5, -1));
    // The TCP settings are present even when empty.
    EXPECT_EQ("12 00", toHex(adapter.getConnectionConfiguration().SerializeAsString()));
    adapter.applyConnectionConfiguration(vesk::ConnectionConfiguration());
}

TEST(ReceiverTest, UpdateService) {
    VeskReceiver receiver;
    receiver.init(std::make_shared<QuietCallbacks>());
    Endpoint unknown(9, &receiver.router());
    EXPECT_FALSE(receiver.updateService(&unknown));
    EXPECT_EQ("none", [&] {
        receiver.prepareShutdown();
        return nextFrame(&receiver);
    }());
    receiver.shutdown();

    VeskReceiver other;
    other.init(std::make_shared<QuietCallbacks>());
    Endpoint first(9, &other.router()), second(9, &other.router());
    ASSERT_TRUE(other.registerService(&first));
    PassThroughTlsWrapper pass;
    other.router().setSslWrapper(&pass);
    EXPECT_TRUE(other.updateService(&second));
    EXPECT_EQ(&second, other.router().endpoint(9));
    // Queued encrypted (flag 0x08) on channel 0: type 26 with the entry of service 9.
    EXPECT_EQ("00 0B 00 06 00 1A 0A 02 08 09", nextFrame(&other));
    other.shutdown();
}

TEST(ReceiverTest, ShutdownStopsPingsBeforeTheChannelManagerGoes) {
    auto receiver =
        std::make_shared<VeskReceiver>(std::unique_ptr<ISslWrapper>(new SslWrapper()),
                                       std::unique_ptr<VeskService::IPingService>(
                                           new VeskService::PingService(5, 100000, 200, 5)));
    receiver->init(std::make_shared<QuietCallbacks>());
    PassThroughTlsWrapper pass;
    receiver->router().setSslWrapper(&pass);
    receiver->controller().pingService()->start();
    // Let a ping or two be queued, then shut down while the timer runs.
    IoBuffer out;
    ASSERT_TRUE(receiver->getEncodedFrame(&out));
    receiver->shutdown();
    ASSERT_GE(out.size(), 7u);
    EXPECT_EQ("00 0B", toHex(out.begin(), 2));         // Channel 0, encrypted.
    EXPECT_EQ("00 0B 08", toHex(out.begin() + 4, 3));  // A ping request.
    EXPECT_EQ(-5, receiver->router().queueOutgoing(0, out.begin(), out.size()));
}

TEST(ReceiverTest, QueueIncomingCopiesBytes) {
    VeskReceiver receiver;
    receiver.init(std::make_shared<QuietCallbacks>());
    EXPECT_EQ(vesk::STATUS_INTERNAL_ERROR, receiver.queueIncoming(nullptr, 4));
    // A plain version response on channel 0 reaches the controller (no credentials: -2).
    std::string frame = fromHex("00 03 00 08 00 02 00 04 00 03 00 00");
    EXPECT_EQ(0, receiver.queueIncoming(frame.data(), static_cast<unsigned int>(frame.size())));
    EXPECT_EQ(Controller::LinkState::kFailed, receiver.controller().linkState());
    receiver.shutdown();
}

namespace {

// Tears the receiver down from inside the error report, as a host may do.
class TearDownOnError : public QuietCallbacks {
public:
    void unrecoverableErrorCallback(vesk::MessageStatus status) override {
        {
            std::lock_guard<std::mutex> hold(lock);
            errors.push_back(status);
        }
        if (VeskReceiver* r = receiver.load()) r->shutdown();
        reported.notify_all();
    }
    std::mutex lock;                               // Guards errors.
    std::condition_variable reported;              // Signalled after each report.
    std::atomic<VeskReceiver*> receiver{nullptr};  // Unowned; read on the timer thread.
};

}  // namespace

TEST(ReceiverTest, ShutdownFromThePingTimeoutReportOnTheTimerThread) {
    auto receiver = std::make_shared<VeskReceiver>(
        std::unique_ptr<ISslWrapper>(new SslWrapper()),
        std::unique_ptr<VeskService::IPingService>(new VeskService::PingService(10, 0, 200, 5)));
    auto host = std::make_shared<TearDownOnError>();
    host->receiver = receiver.get();
    receiver->init(host);
    receiver->controller().pingService()->start();
    {
        std::unique_lock<std::mutex> hold(host->lock);
        ASSERT_TRUE(host->reported.wait_for(hold, std::chrono::seconds(30),
                                            [&] { return !host->errors.empty(); }));
    }
    // The timer ended after that heartbeat: no second report.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> hold(host->lock);
        EXPECT_EQ((std::vector<int>{vesk::STATUS_PING_TIMEOUT}), host->errors);
    }
    host->receiver = nullptr;
    receiver.reset();  // Joins the ended timer thread.
}

namespace {

std::string frameOf(uint8_t channel, uint8_t flags, const std::string& payload,
                    uint32_t total = 0) {
    std::string f{static_cast<char>(channel), static_cast<char>(flags),
                  static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
    if ((flags & 3) == 1) {
        for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(total >> shift));
    }
    return f + payload;
}

int feed(VeskReceiver* receiver, const std::string& frame) {
    return receiver->queueIncoming(frame.data(), static_cast<unsigned int>(frame.size()));
}

std::string openRequest(int service) {
    vesk::ChannelOpenRequest request;
    request.set_priority(0);
    request.set_service_id(service);
    return fromHex("00 07") + request.SerializeAsString();
}

// Frames queued on channel 0, taken without the writer.
std::vector<std::string> takeQueued(VeskReceiver* receiver, uint8_t channel = 0) {
    std::vector<std::string> queued;
    std::shared_ptr<Channel> c = receiver->channelManager().getChannel(channel);
    while (c) {
        std::shared_ptr<Frame> frame = c->dequeueOutgoing();
        if (!frame) break;
        queued.push_back(toHex(frame->payload, frame->length));
    }
    return queued;
}

// `plain` as the phone's pass-through TLS records it.
std::string sealed(const std::string& plain) {
    return PassThroughTlsWrapper::seal(PassThroughTlsWrapper::kXorRecords, plain);
}

// A receiver before authentication with an endpoint for service 1 registered.
struct ServiceReceiver {
    ServiceReceiver() {
        receiver.init(callbacks);
        receiver.registerService(&service);
    }
    // From here on records pass through sealed() as after a handshake.
    void passThroughTls() { receiver.router().setSslWrapper(&ssl); }

    std::shared_ptr<QuietCallbacks> callbacks = std::make_shared<QuietCallbacks>();
    VeskReceiver receiver;
    Endpoint service{1, &receiver.router()};
    PassThroughTlsWrapper ssl{PassThroughTlsWrapper::kXorRecords};
};

}  // namespace

TEST(ReceiverTest, InitInstallsTheMessageLibraryLogHandler) {
    LogCapture log;
    VeskReceiver receiver;
    receiver.init(std::make_shared<QuietCallbacks>());
    vesk::PingRequest ping;
    EXPECT_FALSE(ping.ParseFromString(fromHex("10 01")));
    EXPECT_TRUE(log.contains("protobuf: ")) << "the message library's line bypassed the log";
    receiver.shutdown();
}

// Before authentication nothing but the control channel exists: channel-control frames may
// neither open nor close a channel, and channel 0 stays as it is, so a later framing error
// still reaches the phone.
TEST(ReceiverTest, ChannelControlFramesBeforeAuthentication) {
    const std::string close = fromHex("00 09");
    struct Case {
        const char* name;
        std::string frame;
        int status;
        std::vector<std::string> queued;  // On channel 0.
        const char* logLine;
    };
    const Case cases[] = {
        {"close channel 0",
         frameOf(0, 0x07, close),
         vesk::STATUS_AUTHENTICATION_FAILURE,
         {},
         "Refusing channel close on channel 0 before authentication"},
        {"close channel 0, flagged encrypted",
         frameOf(0, 0x0F, close),
         vesk::STATUS_AUTHENTICATION_FAILURE,
         {},
         "Refusing channel close on channel 0 before authentication"},
        {"close channel 3",
         frameOf(3, 0x07, close),
         vesk::STATUS_AUTHENTICATION_FAILURE,
         {},
         "Refusing channel close on channel 3 before authentication"},
        {"open channel 0",
         frameOf(0, 0x07, openRequest(0)),
         vesk::STATUS_AUTHENTICATION_FAILURE,
         {},
         "Refusing channel open on channel 0 before authentication"},
        {"open channel 3",
         frameOf(3, 0x07, openRequest(1)),
         vesk::STATUS_AUTHENTICATION_FAILURE,
         {},
         "Refusing channel open on channel 3 before authentication"},
        {"open response from the phone",
         frameOf(0, 0x07, fromHex("00 08 08 00")),
         0,
         {"00 FF"},
         "Sending unexpected message on channel 0"},
        {"unparsable close",
         frameOf(0, 0x07, fromHex("00 09 FF")),
         vesk::STATUS_INVALID_CHANNEL,
         {},
         "Failed to parse proto at "},
        {"shorter than its type",
         frameOf(0, 0x07, fromHex("00")),
         vesk::STATUS_FRAMING_ERROR,
         {},
         "Sending Framing Error notification!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ServiceReceiver r;
        EXPECT_EQ(c.status, feed(&r.receiver, c.frame));
        EXPECT_EQ(c.queued, takeQueued(&r.receiver));
        EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
        // The source file is named relative to the tree, not by the build machine's path.
        EXPECT_FALSE(log.contains("Failed to parse proto at /"));
        EXPECT_NE(nullptr, r.receiver.channelManager().getChannel(0));
        EXPECT_EQ(0, r.receiver.router().serviceForChannel(0));
        EXPECT_TRUE(r.receiver.controller().isChannelOpen());
        EXPECT_EQ(nullptr, r.receiver.channelManager().getChannel(3));
        EXPECT_FALSE(r.service.isChannelOpen());
        // Whatever came first, a framing error still goes out as FF FF on channel 0.
        if (c.status != vesk::STATUS_FRAMING_ERROR) {
            EXPECT_EQ(vesk::STATUS_FRAMING_ERROR, feed(&r.receiver, frameOf(0, 0x00, "x")));
        }
        IoBuffer notice;
        ASSERT_TRUE(r.receiver.takeFinalFrame(&notice));
        EXPECT_EQ("00 03 00 02 FF FF", toHex(notice.begin(), notice.size()));
        r.receiver.shutdown();
    }
}

// A refused open leaves its channel registered only to carry the answer: data on it is a
// framing error, however it is framed, until the channel is opened.
TEST(ReceiverTest, RefusedChannelTakesNoData) {
    struct Case {
        const char* name;
        std::string frame;  // On channel 5, after the refusal.
    };
    const Case cases[] = {
        {"unfragmented", frameOf(5, 0x0B, sealed(fromHex("80 01")))},
        {"largest first fragment", frameOf(5, 0x09, sealed("x"), FRAME_MAX_MESSAGE_LENGTH)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ServiceReceiver r;
        r.passThroughTls();
        // Service 2 has no endpoint: refused, and the answer waits on channel 5.
        EXPECT_EQ(vesk::STATUS_INVALID_SERVICE,
                  feed(&r.receiver, frameOf(5, 0x0F, sealed(openRequest(2)))));
        ASSERT_NE(nullptr, r.receiver.channelManager().getChannel(5));
        EXPECT_EQ(vesk::STATUS_FRAMING_ERROR, feed(&r.receiver, c.frame));
        EXPECT_TRUE(log.contains("Framing error: data on channel 5, whose open was refused"));
        EXPECT_EQ(std::vector<int>{vesk::STATUS_FRAMING_ERROR}, r.callbacks->errors);
        EXPECT_EQ(0u, r.receiver.channelManager().reassemblyBytesHeld());
        r.receiver.shutdown();
    }

    // Opened after the refusal, the channel takes data.
    ServiceReceiver r;
    r.passThroughTls();
    EXPECT_EQ(vesk::STATUS_INVALID_SERVICE,
              feed(&r.receiver, frameOf(5, 0x0F, sealed(openRequest(2)))));
    EXPECT_EQ(0, feed(&r.receiver, frameOf(5, 0x0F, sealed(openRequest(1)))));
    EXPECT_TRUE(r.service.isChannelOpen());
    // The base endpoint answers -4: routed, not a framing error.
    EXPECT_EQ(vesk::STATUS_INVALID_SERVICE,
              feed(&r.receiver, frameOf(5, 0x0B, sealed(fromHex("80 01")))));
    r.receiver.shutdown();
}

// The flood driver: an authenticated peer (before authentication the refusal bound ends it
// first) sends six-byte frames that each provoke a bare 00 FF, and reads nothing. The
// replies wait up to the connection's budget; the next one ends the link with a flood error
// instead of growing the queue.
TEST(ReceiverTest, RepliesAPeerProvokesAreBounded) {
    LogCapture log;
    auto callbacks = std::make_shared<QuietCallbacks>();
    VeskReceiver receiver;
    receiver.init(callbacks);
    // Records of a 2-byte length and the plaintext XOR A5.
    PassThroughTlsWrapper ssl{PassThroughTlsWrapper::kBareXorRecords};
    receiver.router().setSslWrapper(&ssl);
    ChannelManager& manager = receiver.channelManager();
    const std::string garbage = frameOf(
        0, 0x0B,
        PassThroughTlsWrapper::seal(PassThroughTlsWrapper::kBareXorRecords, fromHex("00 63")));

    // What the writer takes leaves the budget; what the host sends never counts.
    ASSERT_EQ(0, feed(&receiver, garbage));
    EXPECT_EQ(1u, manager.queuedReplyFrames());
    uint8_t hostBytes[2] = {0x00, 0x0E};
    ASSERT_EQ(0, receiver.router().queueOutgoingUnencrypted(0, hostBytes, sizeof(hostBytes)));
    EXPECT_EQ("00 0B 00 04 00 02 A5 5A", nextFrame(&receiver));  // 00 FF.
    EXPECT_EQ("00 03 00 02 00 0E", nextFrame(&receiver));
    EXPECT_EQ(0u, manager.queuedReplyFrames());
    EXPECT_EQ(0u, manager.queuedReplyBytes());

    int accepted = 0;
    int status = 0;
    while (accepted < 1000000) {
        status = feed(&receiver, garbage);
        if (status != 0) break;
        ++accepted;
    }
    EXPECT_EQ(STATUS_FLOOD_ERROR, status);
    EXPECT_EQ(static_cast<int>(FRAME_MAX_QUEUED_REPLY_FRAMES), accepted);
    EXPECT_EQ(FRAME_MAX_QUEUED_REPLY_FRAMES, manager.queuedReplyFrames());
    EXPECT_EQ(2u * FRAME_MAX_QUEUED_REPLY_FRAMES, manager.queuedReplyBytes());
    EXPECT_EQ(std::vector<int>{STATUS_FLOOD_ERROR}, callbacks->errors);
    EXPECT_TRUE(log.contains(
        "unrecoverable error, flood error: the peer left 4096 replies (8192 bytes) unread"));
    // The link has stopped: the writer is handed nothing more.
    EXPECT_EQ("none", nextFrame(&receiver));
    receiver.shutdown();
}

// Before authentication every message but the version response and the TLS flights is
// refused; past kMaxRefusedBeforeAuthentication of them, whatever they are, the link ends
// with a flood error, reported once, and nothing more is answered.
TEST(ReceiverTest, RefusalsBeforeAuthenticationEndTheLink) {
    vesk::ServiceDiscoveryRequest discovery;
    discovery.set_device_name("flood");
    struct Case {
        const char* name;
        std::string frame;  // Refused before authentication.
    };
    const Case cases[] = {
        {"discovery request", frameOf(0, 0x03, fromHex("00 05") + discovery.SerializeAsString())},
        {"unknown control type", frameOf(0, 0x03, fromHex("00 63"))},
        {"second version response", frameOf(0, 0x03, fromHex("00 02 00 04 00 03 FF FF"))},
        {"channel open", frameOf(0, 0x07, openRequest(1))},
        {"channel close", frameOf(0, 0x07, fromHex("00 09"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ServiceReceiver r;
        // A refused version leaves the controller FAILED: everything after it is refused.
        ASSERT_EQ(0, feed(&r.receiver, frameOf(0, 0x03, fromHex("00 02 00 04 00 03 FF FF"))));
        r.callbacks->errors.clear();
        for (uint32_t i = 0; i < kMaxRefusedBeforeAuthentication; ++i) {
            const int status = feed(&r.receiver, c.frame);
            ASSERT_NE(STATUS_FLOOD_ERROR, status) << "refusal " << i + 1;
            ASSERT_NE(vesk::STATUS_FRAMING_ERROR, status) << "refusal " << i + 1;
        }
        EXPECT_TRUE(r.callbacks->errors.empty());
        takeQueued(&r.receiver);
        EXPECT_EQ(STATUS_FLOOD_ERROR, feed(&r.receiver, c.frame));
        EXPECT_EQ(std::vector<int>{STATUS_FLOOD_ERROR}, r.callbacks->errors);
        EXPECT_EQ(1u, log.count("unrecoverable error, flood error: the peer sent more than 32 "
                                "messages refused before authentication"));
        EXPECT_TRUE(takeQueued(&r.receiver).empty()) << "the refusal past the bound is answered";
        EXPECT_EQ("none", nextFrame(&r.receiver)) << "the link goes on";
        r.receiver.shutdown();
    }
}

// The bound is for a peer without credentials: after authentication refusals are answered
// however many there are (the reply budget and the log limits bound them), and a new link
// counts from zero.
TEST(ReceiverTest, RefusalsAfterAuthenticationAndOnANewLinkAreNotCounted) {
    LogCapture log;
    ServiceReceiver r;
    const std::string refused = frameOf(0, 0x03, fromHex("00 63"));
    for (uint32_t i = 0; i < kMaxRefusedBeforeAuthentication; ++i) {
        ASSERT_EQ(0, feed(&r.receiver, refused));
    }
    takeQueued(&r.receiver);
    r.passThroughTls();
    const std::string sealedRefused = frameOf(0, 0x0B, sealed(fromHex("00 63")));
    for (uint32_t i = 0; i < 4 * kMaxRefusedBeforeAuthentication; ++i) {
        ASSERT_EQ(0, feed(&r.receiver, sealedRefused)) << "refusal " << i + 1;
        ASSERT_EQ(1u, takeQueued(&r.receiver).size());
    }
    EXPECT_TRUE(r.callbacks->errors.empty());
    r.receiver.shutdown();

    VeskReceiver next;
    auto callbacks = std::make_shared<QuietCallbacks>();
    next.init(callbacks);
    for (uint32_t i = 0; i < kMaxRefusedBeforeAuthentication; ++i) {
        ASSERT_EQ(0, feed(&next, refused)) << "refusal " << i + 1;
    }
    EXPECT_TRUE(callbacks->errors.empty());
    next.shutdown();
}

// The lines an authenticated peer repeats: the first ones as ever, then one a second with
// the count left out, and what is still left out when the link ends is told then.
TEST(ReceiverTest, LinesAPeerRepeatsAreLimited) {
    LogCapture log;
    VeskUtil::MonotonicClock::SetSimulatedTimeMs(5000);
    ServiceReceiver r;
    r.passThroughTls();
    const std::string refused = frameOf(0, 0x0B, sealed(fromHex("00 63")));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(0, feed(&r.receiver, refused));
        takeQueued(&r.receiver);
    }
    const size_t burst = VeskUtil::LogLimit::kBurst;
    EXPECT_EQ(burst, log.count("Sending unexpected message on channel 0"));
    EXPECT_EQ(burst, log.count("Control message 99 refused in state AWAITING_VERSION"));
    EXPECT_EQ(2 * burst, log.lines().size());

    VeskUtil::MonotonicClock::SetSimulatedTimeMs(5000 + VeskUtil::LogLimit::kIntervalMs);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(0, feed(&r.receiver, refused));
        takeQueued(&r.receiver);
    }
    const std::string leftOut = std::to_string(1000 - burst) + " more like this left out)";
    EXPECT_EQ(1u, log.count("Sending unexpected message on channel 0 (" + leftOut));
    EXPECT_EQ(1u, log.count("Control message 99 refused in state AWAITING_VERSION (" + leftOut));
    EXPECT_EQ(2 * burst + 2, log.lines().size());

    r.receiver.shutdown();
    VeskUtil::MonotonicClock::SetSimulatedTimeMs(-1);
    EXPECT_EQ(1u, log.count("Left out 5 more log lines like \"Sending unexpected message on "
                            "channel %d\""));
    EXPECT_EQ(1u, log.count("Left out 5 more log lines like \"Control message %u refused in "
                            "state %s\""));
}
