#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionConfigurationCallbacksAdapter.h"
#include "Hex.h"
#include "IConnectionConfigurationCallbacks.h"
#include "MonotonicClock.h"
#include "NullControllerCallbacks.h"
#include "PassThroughSsl.h"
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
    EXPECT_EQ(500u, receiver.router()
                        .getConnectionConfiguration()
                        .ping_configuration()
                        .interval_ms());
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
    PassThroughSsl pass;
    other.router().setSslWrapper(&pass);
    EXPECT_TRUE(other.updateService(&second));
    EXPECT_EQ(&second, other.router().endpoint(9));
    // Queued encrypted (flag 0x08) on channel 0: type 26 with the entry of service 9.
    EXPECT_EQ("00 0B 00 06 00 1A 0A 02 08 09", nextFrame(&other));
    other.shutdown();
}

TEST(ReceiverTest, ShutdownStopsPingsBeforeTheChannelManagerGoes) {
    auto receiver = std::make_shared<VeskReceiver>(
        std::unique_ptr<ISslWrapper>(new SslWrapper()),
        std::unique_ptr<VeskService::IPingService>(new VeskService::PingService(5, 100000, 200, 5)));
    receiver->init(std::make_shared<QuietCallbacks>());
    PassThroughSsl pass;
    receiver->router().setSslWrapper(&pass);
    receiver->controller().pingService()->start();
    // Let a ping or two be queued, then shut down while the timer runs.
    IoBuffer out;
    ASSERT_TRUE(receiver->getEncodedFrame(&out));
    receiver->shutdown();
    ASSERT_GE(out.size(), 7u);
    EXPECT_EQ("00 0B", toHex(out.begin(), 2));       // Channel 0, encrypted.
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
    std::mutex lock;                    // Guards errors.
    std::condition_variable reported;   // Signalled after each report.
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
