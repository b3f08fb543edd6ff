// The Wi-Fi accessory's TCP server with real sockets on a free loopback port, the pipe
// transport over it, and the factory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "AccessoryCommFactory.h"
#include "LogCapture.h"
#include "MiravoSettings.h"
#include "PipeTransport.h"
#include "ScriptedRfcommTransport.h"
#include "VeskReceiver.h"
#include "WifiAccessoryCommunication.h"
#include "wifi_discovery.pb.h"

using libmiravo::AccessoryCommFactory;
using libmiravo::PipeTransport;
using libmiravo::WifiAccessoryCommunication;

namespace {

// The phone's end of one connection.
class Peer {
public:
    explicit Peer(int port) {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Peer() { closeNow(); }
    void closeNow() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }
    bool send(const std::string& bytes) {
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Bytes that arrive within `ms`; "EOF" once the head unit closed.
    std::string receive(int ms = 10000) {
        pollfd entry{mFd, POLLIN, 0};
        if (::poll(&entry, 1, ms) <= 0) return "";
        char buffer[256];
        const ssize_t n = ::recv(mFd, buffer, sizeof(buffer), 0);
        if (n <= 0) return "EOF";
        return std::string(buffer, static_cast<size_t>(n));
    }

    bool connected = false;

private:
    int mFd = -1;  // Owned.
};

class WifiAccessoryTest : public ::testing::Test {
protected:
    WifiAccessoryTest() {
        run.mAccessoryPort = 0;
        accessory.startServer(0);
        accessory.init(nullptr, &run);
        port = accessory.boundPort();
    }
    ~WifiAccessoryTest() override {
        accessory.stop();
        accessory.stopServer();
    }
    // One read of what the phone sent; "FAILED" when the connection is gone.
    std::string readOnce(int timeoutMs = 10000) {
        uint8_t buffer[64];
        int n = -1;
        if (!accessory.readBytes(buffer, sizeof(buffer), &n, timeoutMs)) return "FAILED";
        return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }

    LogCapture log;
    libmiravo::MiravoSettings run;  // A run's settings; the server listens on a free port.
    WifiAccessoryCommunication accessory;
    int port = 0;
};

TEST_F(WifiAccessoryTest, AcceptsAPhoneAndCarriesBytesBothWays) {
    ASSERT_GT(port, 0);
    EXPECT_FALSE(accessory.isRunning());
    Peer phone(port);
    ASSERT_TRUE(phone.connected);
    EXPECT_TRUE(accessory.waitConnectionReady());
    EXPECT_TRUE(accessory.isRunning());
    EXPECT_TRUE(accessory.isConnectionReady());

    ASSERT_TRUE(phone.send("hello"));
    EXPECT_EQ("hello", readOnce());
    int written = 0;
    const std::string reply = "world";
    EXPECT_TRUE(accessory.writeBytes(reinterpret_cast<const uint8_t*>(reply.data()),
                                     static_cast<int>(reply.size()), &written, 500));
    EXPECT_EQ(5, written);
    EXPECT_EQ("world", phone.receive());
    EXPECT_TRUE(log.contains("mv wifi accept client connection, socket fd = "));
}

TEST_F(WifiAccessoryTest, APhoneThatConnectsAgainReplacesTheRunsAndTheNextRunServesIt) {
    Peer first(port);
    ASSERT_TRUE(accessory.waitConnectionReady());
    ASSERT_TRUE(first.send("1"));
    EXPECT_EQ("1", readOnce());

    Peer second(port);
    ASSERT_TRUE(second.connected);
    // The first is shut down by the head unit; the run never reads or writes the second.
    EXPECT_EQ("EOF", first.receive());
    ASSERT_TRUE(second.send("2"));
    EXPECT_EQ("FAILED", readOnce());
    EXPECT_FALSE(accessory.isRunning());
    int written = 0;
    const uint8_t byte = 'x';
    EXPECT_FALSE(accessory.writeBytes(&byte, 1, &written, 500));
    EXPECT_TRUE(log.waitFor("replaces fd = "));  // Logged after the old one is shut.

    // The run's teardown leaves the second open; the next run takes it without a setup.
    accessory.stop();
    EXPECT_EQ("", second.receive(100));
    ScriptedRfcommTransport stream;
    ASSERT_TRUE(accessory.init(&stream, &run));
    EXPECT_TRUE(log.contains("reconnected before this run: served without a new wireless setup"));
    ASSERT_TRUE(accessory.waitConnectionReady());
    EXPECT_EQ("2", readOnce());
    EXPECT_TRUE(accessory.writeBytes(&byte, 1, &written, 500));
    EXPECT_EQ("x", second.receive());
    EXPECT_EQ(0, stream.opens());
    EXPECT_TRUE(stream.writes().empty());
}

TEST_F(WifiAccessoryTest, APhoneThatConnectsOnceTheRunExpectsOneIsItsBeforeInit) {
    accessory.stop();
    {
        // No run: closed at once.
        Peer early(port);
        ASSERT_TRUE(early.connected);
        EXPECT_EQ("EOF", early.receive());
    }
    // The run expects a phone while it still prepares; the phone is kept through init.
    accessory.expectPhone();
    Peer phone(port);
    ASSERT_TRUE(phone.connected);
    ASSERT_TRUE(accessory.waitConnectionReady());
    ScriptedRfcommTransport stream;
    ASSERT_TRUE(accessory.init(&stream, &run));
    EXPECT_TRUE(accessory.isRunning());
    ASSERT_TRUE(phone.send("p"));
    EXPECT_EQ("p", readOnce());
    EXPECT_TRUE(log.contains("closed: no run waits for a phone"));
    EXPECT_FALSE(log.contains("served without a new wireless setup"));
    accessory.stop();  // Ends the setup while its stream still exists.
}

TEST_F(WifiAccessoryTest, AReplacementThatLeftBeforeTheNextRunIsDropped) {
    Peer first(port);
    ASSERT_TRUE(accessory.waitConnectionReady());
    {
        Peer second(port);
        EXPECT_EQ("EOF", first.receive());
    }
    ASSERT_TRUE(log.waitFor("that reconnected has gone, dropped"));
    accessory.stop();
    accessory.init(nullptr, &run);
    EXPECT_FALSE(log.contains("served without a new wireless setup"));
    EXPECT_FALSE(accessory.isRunning());
    Peer third(port);
    ASSERT_TRUE(accessory.waitConnectionReady());
    ASSERT_TRUE(third.send("3"));
    EXPECT_EQ("3", readOnce());
}

TEST_F(WifiAccessoryTest, AReadInProgressWhenTheHeadUnitShutsTheConnectionSaysSo) {
    // The read must be under way when the connection is shut down; a read that starts after
    // finds no connection. A few tries, each waiting longer, make sure one was.
    bool seen = false;
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
        accessory.init(nullptr, &run);
        Peer phone(port);
        ASSERT_TRUE(accessory.waitConnectionReady());
        std::string result;
        std::thread reader([&] { result = readOnce(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
        accessory.stop();
        reader.join();
        EXPECT_EQ("FAILED", result);
        seen = log.contains("mv read ret = 0, because the library shut the connection down");
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(log.contains("the peer closed the connection"));
}

TEST_F(WifiAccessoryTest, ReadTimeoutIsNothingAndPipeTransportTriesAgain) {
    Peer phone(port);
    ASSERT_TRUE(accessory.waitConnectionReady());
    uint8_t buffer[16];
    int n = -1;
    EXPECT_TRUE(accessory.readBytes(buffer, sizeof(buffer), &n, 20));
    EXPECT_EQ(0, n);

    PipeTransport transport(std::make_shared<VeskReceiver>(), &accessory);
    EXPECT_EQ(-2, transport.read(buffer, sizeof(buffer)));

    // At most 4096 bytes per read, whatever the caller asks.
    const std::string big(6000, 'x');
    ASSERT_TRUE(phone.send(big));
    std::string large(9000, '\0');
    int total = 0;
    while (total < 6000) {
        const int got = transport.read(&large[total], 9000 - static_cast<unsigned int>(total));
        if (got == -2) continue;
        ASSERT_GT(got, 0);
        ASSERT_LE(got, 4096);
        total += got;
    }
    EXPECT_EQ(6000, total);
}

TEST_F(WifiAccessoryTest, PeerCloseEndsTheConnectionAndWritesFailWithoutSignal) {
    {
        Peer phone(port);
        ASSERT_TRUE(accessory.waitConnectionReady());
    }
    PipeTransport transport(std::make_shared<VeskReceiver>(), &accessory);
    uint8_t buffer[16];
    int result = 0;
    do {
        result = transport.read(buffer, sizeof(buffer));
    } while (result == -2);
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(accessory.isRunning());
    EXPECT_TRUE(log.contains("mv read ret = 0, because"));
    EXPECT_EQ(-1, transport.write(buffer, sizeof(buffer)));
    EXPECT_TRUE(log.contains("mv read ret = 0, because the peer closed the connection"));
    // The run had its phone and nothing is left to replace: a new connection is closed.
    Peer late(port);
    EXPECT_EQ("EOF", late.receive());
    EXPECT_FALSE(accessory.isRunning());

    // Writes to a peer that closed while the head unit held on: EPIPE, not SIGPIPE.
    accessory.stop();
    accessory.init(nullptr, &run);
    Peer again(port);
    ASSERT_TRUE(accessory.waitConnectionReady());
    again.closeNow();
    std::string frame(1024, 'y');
    int written = 0;
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) {
        failed = !accessory.writeBytes(reinterpret_cast<const uint8_t*>(frame.data()),
                                       static_cast<int>(frame.size()), &written, 500);
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(log.contains("write ret=-1 because"));
}

TEST_F(WifiAccessoryTest, StopCancelsAWaitAndShutsTheConnectionDown) {
    bool result = true;
    std::thread waiter([&] { result = accessory.waitConnectionReady(); });
    accessory.stop();
    waiter.join();
    EXPECT_FALSE(result);
    // No run waits: a connection now is closed at once, and the next run does not take it.
    Peer early(port);
    ASSERT_TRUE(early.connected);
    EXPECT_EQ("EOF", early.receive());
    EXPECT_TRUE(log.contains("closed: no run waits for a phone"));
    accessory.init(nullptr, &run);
    EXPECT_FALSE(accessory.isRunning());
    // The server still accepts; the next run finds the phone.
    Peer phone(port);
    ASSERT_TRUE(phone.connected);
    ASSERT_TRUE(accessory.waitConnectionReady());
    accessory.stop();
    EXPECT_FALSE(accessory.isRunning());
    EXPECT_EQ("EOF", phone.receive());
}

TEST_F(WifiAccessoryTest, ShutdownWritesLetsThePeerSeeTheEnd) {
    Peer phone(port);
    ASSERT_TRUE(accessory.waitConnectionReady());
    PipeTransport transport(std::make_shared<VeskReceiver>(), &accessory);
    transport.abortWrites();
    EXPECT_EQ("EOF", phone.receive());
    uint8_t byte = 0;
    EXPECT_EQ(-1, transport.write(&byte, 1));
}

TEST_F(WifiAccessoryTest, StopServerJoinsAndThePortCanBeTakenAgain) {
    accessory.stopServer();
    EXPECT_EQ(0, accessory.boundPort());
    // A stopped accept loop leaves no waiter hanging.
    EXPECT_FALSE(accessory.waitConnectionReady());

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, ::listen(fd, 1));

    // The port is taken now: the server retries, logging the error once, and serves once
    // the port is free again.
    accessory.startServer(port);
    ASSERT_TRUE(log.waitFor("mv bind server failed, "));
    ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (accessory.boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(port, accessory.boundPort());
    EXPECT_EQ(1u, log.count("mv bind server failed, "));
    accessory.init(nullptr, &run);
    Peer phone(port);
    EXPECT_TRUE(accessory.waitConnectionReady());
}

TEST_F(WifiAccessoryTest, TheWirelessSetupAnnouncesThePortReallyBound) {
    ScriptedRfcommTransport stream;
    ASSERT_TRUE(accessory.init(&stream, &run));
    ASSERT_TRUE(stream.waitForWrites(1));  // The version request.
    // The phone's version response (type 5, no fields) is answered with the start request.
    stream.pushBytes(std::string("\x00\x00\x00\x05", 4));
    ASSERT_TRUE(stream.waitForWrites(2));
    const std::string start = stream.writes().back();
    ASSERT_GE(start.size(), 4u);
    EXPECT_EQ(std::string("\x00\x01", 2), start.substr(2, 2));  // The start request.
    wifi_discovery::WifiStartRequest request;
    ASSERT_TRUE(request.ParseFromString(start.substr(4)));
    EXPECT_EQ(port, static_cast<int>(request.port()));
    accessory.stop();
    EXPECT_GE(stream.closes(), 1);
}

TEST_F(WifiAccessoryTest, ARunStartsAStoppedServerOnTheRunsPort) {
    accessory.stopServer();
    ASSERT_EQ(0, accessory.boundPort());
    run.mAccessoryPort = port;  // Free again: the server that held it has stopped.
    accessory.init(nullptr, &run);
    EXPECT_EQ(port, accessory.boundPort());
    Peer phone(port);
    EXPECT_TRUE(accessory.waitConnectionReady());
}

TEST_F(WifiAccessoryTest, TheSetupSendsTheRunsValuesAsTheReloadRefreshedThem) {
    accessory.setWifiInfoReload([](libmiravo::MiravoSettings* settings) {
        settings->mSsid = "Refreshed";
        settings->mPassphrase = "pw-refreshed";
        settings->mChannel = 6;
    });
    run.mCarId = "the-runs-car";
    ScriptedRfcommTransport stream;
    ASSERT_TRUE(accessory.init(&stream, &run));
    EXPECT_EQ("Refreshed", run.mSsid);  // The run goes on with the refreshed values.
    ASSERT_TRUE(stream.waitForWrites(1));
    wifi_discovery::WifiVersionRequest version;
    ASSERT_TRUE(version.ParseFromString(stream.writes()[0].substr(4)));
    ASSERT_EQ(1, version.supported_channels_size());
    EXPECT_EQ(6, version.supported_channels(0));
    EXPECT_EQ("the-runs-car", version.headunit_info().car_id());
    stream.pushBytes(std::string("\x00\x00\x00\x02", 4));  // The phone asks for the access point.
    ASSERT_TRUE(stream.waitForWrites(2));
    wifi_discovery::WifiInfoResponse info;
    ASSERT_TRUE(info.ParseFromString(stream.writes()[1].substr(4)));
    EXPECT_EQ("Refreshed", info.ssid());
    EXPECT_EQ("pw-refreshed", info.password());
    accessory.stop();
}

TEST(AccessoryCommFactoryTest, OneObjectPerKnownTypeAndNullOtherwise) {
    AccessoryCommFactory& factory = AccessoryCommFactory::instance();
    EXPECT_EQ(nullptr, factory.getAccessoryComm(5));
    EXPECT_EQ(nullptr, factory.getAccessoryComm(-1));
    ASSERT_NE(nullptr, factory.getAccessoryComm(1));
    EXPECT_EQ(factory.getAccessoryComm(1), factory.getAccessoryComm(1));
    EXPECT_NE(nullptr, dynamic_cast<WifiAccessoryCommunication*>(factory.getAccessoryComm(1)));

    libmiravo::IAccessoryCommunication* usb = factory.getAccessoryComm(0);
    ASSERT_NE(nullptr, usb);
    uint8_t byte = 0;
    int n = 7;
    libmiravo::MiravoSettings settings;
    EXPECT_FALSE(usb->init(nullptr, &settings));
    EXPECT_FALSE(usb->waitConnectionReady());
    EXPECT_FALSE(usb->readBytes(&byte, 1, &n, 100));
    EXPECT_FALSE(usb->writeBytes(&byte, 1, &n, 100));
    EXPECT_EQ(7, n);
}

}  // namespace
