// The Wi-Fi accessory's TCP server with real sockets on a free loopback port, the pipe
// transport over it, and the factory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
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

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kPatience{10};

// The phone's end of one connection.
class Peer {
public:
    // The result is kept in `connected` instead of being asserted, because a fatal gtest assertion
    // cannot be used in a constructor. A successful connect only means that the kernel finished
    // the handshake for the listening socket; the server may not have accepted yet, so tests still
    // call waitConnectionReady() before they rely on the connection.
    explicit Peer(int port) {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Peer() { closeNow(); }
    // Resetting mFd lets a test close early and the destructor run afterwards without closing the
    // same number twice, which could hit a descriptor opened meanwhile by another thread.
    void closeNow() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }
    bool send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a send on a broken connection into an error return, where SIGPIPE
        // would end the whole test process. A short send counts as failure too.
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Bytes that arrive within `ms`; "EOF" once the head unit closed.
    std::string receive(int ms = 10000) {
        pollfd entry{mFd, POLLIN, 0};
        // A timeout and a poll error both give an empty string, which keeps "nothing came" apart
        // from "EOF". A single recv follows, so a caller sees at most 256 bytes and possibly only
        // part of a longer message.
        if (::poll(&entry, 1, ms) <= 0) return "";
        char buffer[256];
        const ssize_t n = ::recv(mFd, buffer, sizeof(buffer), 0);
        // Zero is the orderly end of the stream and a negative value an error such as a reset;
        // both read as "EOF".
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
    // waitConnectionReady within `ms`. A wait still going then fails the test and is ended, by
    // stop() or else by stopping the server, so a run that never gets its phone shows at once.
    bool waitReady(int ms = 10000) {
        std::promise<bool> ready;
        std::future<bool> result = ready.get_future();
        std::thread waiter([&] { ready.set_value(accessory.waitConnectionReady()); });
        const bool inTime =
            result.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
        if (!inTime) {
            ADD_FAILURE() << "waitConnectionReady still waits after " << ms << " ms";
            accessory.stop();
            if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
                accessory.stopServer();
            }
        }
        waiter.join();
        return result.get() && inTime;
    }
    // The head unit's descriptor in the first log line that holds `prefix` and then a number.
    int loggedFd(const std::string& prefix) const {
        for (const std::string& line : log.lines()) {
            const size_t at = line.find(prefix);
            int fd = -1;
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at + prefix.size(), "%d", &fd) == 1) {
                return fd;
            }
        }
        return -1;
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
    // The host's RFCOMM stream for runs that set up; outlives every use by the accessory.
    ScriptedRfcommTransport stream;
    WifiAccessoryCommunication accessory;
    int port = 0;
};

TEST_F(WifiAccessoryTest, AcceptsAPhoneAndCarriesBytesBothWays) {
    ASSERT_GT(port, 0);
    EXPECT_FALSE(accessory.isRunning());
    Peer phone(port);
    ASSERT_TRUE(phone.connected);
    EXPECT_TRUE(waitReady());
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
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(first.send("1"));
    EXPECT_EQ("1", readOnce());

    Peer second(port);
    ASSERT_TRUE(second.connected);
    // The first is shut down by the head unit; the run never reads or writes the second.
    ASSERT_EQ("EOF", first.receive());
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
    ASSERT_TRUE(accessory.init(&stream, &run));
    ASSERT_TRUE(log.contains("reconnected before this run: served without a new wireless setup"));
    ASSERT_TRUE(waitReady());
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
    ASSERT_TRUE(waitReady());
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
    ASSERT_TRUE(waitReady());
    {
        Peer second(port);
        ASSERT_EQ("EOF", first.receive());
    }
    ASSERT_TRUE(log.waitFor("that reconnected has gone, dropped"));
    accessory.stop();
    accessory.init(nullptr, &run);
    EXPECT_FALSE(log.contains("served without a new wireless setup"));
    EXPECT_FALSE(accessory.isRunning());
    Peer third(port);
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(third.send("3"));
    EXPECT_EQ("3", readOnce());
}

TEST_F(WifiAccessoryTest, AKeptPhoneThatHangsUpWhileNoAcceptLoopWatchesIsDroppedByTheNextRun) {
    Peer first(port);
    ASSERT_TRUE(waitReady());
    Peer second(port);
    ASSERT_EQ("EOF", first.receive());
    ASSERT_TRUE(log.waitFor("replaces fd = "));
    const int kept = loggedFd("mv wifi client fd = ");
    ASSERT_GE(kept, 0);
    // No accept loop sees the kept phone go: only the next run's own look can.
    accessory.stopServer();
    accessory.stop();
    second.closeNow();
    // The end has reached the head unit's socket (the library still holds it open).
    pollfd entry{kept, POLLRDHUP, 0};
    ASSERT_EQ(1, ::poll(&entry, 1, 10000));

    accessory.expectPhone();
    ASSERT_TRUE(accessory.init(&stream, &run));
    EXPECT_TRUE(log.contains("mv wifi phone fd = " + std::to_string(kept) +
                             " that reconnected has gone, dropped"));
    ASSERT_FALSE(log.contains("served without a new wireless setup"));
    EXPECT_FALSE(accessory.isRunning());
    // The run sets up afresh and takes the phone that comes next.
    ASSERT_TRUE(stream.waitForWrites(1));
    EXPECT_EQ(1, stream.opens());
    Peer third(accessory.boundPort());
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(third.send("3"));
    EXPECT_EQ("3", readOnce());
    accessory.stop();  // Ends the setup while its stream still exists.
}

TEST_F(WifiAccessoryTest, ANewerPhoneReplacesAKeptOneAndTheNextRunServesTheNewest) {
    Peer first(port);
    ASSERT_TRUE(waitReady());
    Peer second(port);
    ASSERT_EQ("EOF", first.receive());
    ASSERT_TRUE(log.waitFor("replaces fd = "));
    const int kept = loggedFd("mv wifi client fd = ");
    Peer third(port);
    EXPECT_EQ("EOF", second.receive());
    ASSERT_TRUE(log.waitFor("kept for the next run is shut down"));
    const int newest = loggedFd(" is shut down: fd = ");
    EXPECT_TRUE(log.contains("mv wifi client fd = " + std::to_string(newest) + " replaces fd = " +
                             std::to_string(kept) + "; the next run serves it"));
    EXPECT_TRUE(log.contains("mv wifi client fd = " + std::to_string(kept) +
                             " kept for the next run is shut down: fd = " + std::to_string(newest) +
                             " replaces it"));
    accessory.stop();
    accessory.init(nullptr, &run);
    ASSERT_TRUE(log.contains("mv wifi phone fd = " + std::to_string(newest) +
                             " reconnected before this run: served without a new wireless setup"));
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(third.send("3"));
    EXPECT_EQ("3", readOnce());
}

TEST_F(WifiAccessoryTest, APhoneAcceptedAroundTheOldConnectionsEndIsServedOrClosedCleanly) {
    // The new phone connects 2 or 1 ms before the old one hangs up, with it, or 1 or 2 ms after,
    // while the run's reader waits on the old one: it is kept and the next run serves it, or it
    // is closed and the next run waits for a phone. Never anything in between.
    int keptRounds = 0;
    for (int round = 0; round < 30; ++round) {
        const int offsetMs = round % 5 - 2;
        SCOPED_TRACE("round " + std::to_string(round) + ", offset " + std::to_string(offsetMs));
        accessory.stop();
        accessory.init(nullptr, &run);
        log.clear();
        auto old = std::make_unique<Peer>(port);
        ASSERT_TRUE(waitReady());
        std::string readResult;
        std::thread reader([&] { readResult = readOnce(); });
        std::unique_ptr<Peer> phone;
        if (offsetMs < 0) {
            phone = std::make_unique<Peer>(port);
            std::this_thread::sleep_for(std::chrono::milliseconds(-offsetMs));
            old->closeNow();
        } else {
            old->closeNow();
            std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
            phone = std::make_unique<Peer>(port);
        }
        reader.join();
        EXPECT_EQ("FAILED", readResult);
        const auto deadline = Clock::now() + kPatience;
        while (!log.contains("replaces fd = ") && !log.contains("closed: no run waits")) {
            ASSERT_LT(Clock::now(), deadline) << "the new phone was neither kept nor closed";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const bool kept = log.contains("replaces fd = ");
        EXPECT_NE(kept, log.contains("closed: no run waits for a phone"));
        accessory.stop();
        accessory.init(nullptr, &run);
        ASSERT_EQ(kept, log.contains("served without a new wireless setup"));
        if (kept) {
            ++keptRounds;
            ASSERT_TRUE(waitReady());
            ASSERT_TRUE(phone->send("n"));
            EXPECT_EQ("n", readOnce());
        } else {
            EXPECT_EQ("EOF", phone->receive());
            EXPECT_FALSE(accessory.isRunning());
            Peer next(port);
            ASSERT_TRUE(waitReady());
            ASSERT_TRUE(next.send("m"));
            EXPECT_EQ("m", readOnce());
        }
    }
    std::printf("kept in %d of 30 rounds\n", keptRounds);
}

TEST_F(WifiAccessoryTest, AReadInProgressWhenTheHeadUnitShutsTheConnectionSaysSo) {
    // The read must be under way when the connection is shut down; a read that starts after
    // finds no connection. A few tries, each waiting longer, make sure one was.
    bool seen = false;
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
        accessory.init(nullptr, &run);
        Peer phone(port);
        ASSERT_TRUE(waitReady());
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
    ASSERT_TRUE(waitReady());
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
    const auto deadline = Clock::now() + kPatience;
    while (total < 6000) {
        ASSERT_LT(Clock::now(), deadline) << total << " bytes came";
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
        ASSERT_TRUE(waitReady());
    }
    PipeTransport transport(std::make_shared<VeskReceiver>(), &accessory);
    uint8_t buffer[16];
    int result = 0;
    const auto deadline = Clock::now() + kPatience;
    do {
        result = transport.read(buffer, sizeof(buffer));
    } while (result == -2 && Clock::now() < deadline);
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
    ASSERT_TRUE(waitReady());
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
    std::promise<bool> ready;
    std::future<bool> result = ready.get_future();
    std::thread waiter([&] { ready.set_value(accessory.waitConnectionReady()); });
    accessory.stop();
    if (result.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "stop did not end the wait";
        accessory.stopServer();
    }
    waiter.join();
    EXPECT_FALSE(result.get());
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
    ASSERT_TRUE(waitReady());
    accessory.stop();
    EXPECT_FALSE(accessory.isRunning());
    EXPECT_EQ("EOF", phone.receive());
}

TEST_F(WifiAccessoryTest, ShutdownWritesLetsThePeerSeeTheEnd) {
    Peer phone(port);
    ASSERT_TRUE(waitReady());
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
    EXPECT_FALSE(waitReady());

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
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (accessory.boundPort() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(port, accessory.boundPort());
    EXPECT_EQ(1u, log.count("mv bind server failed, "));
    accessory.init(nullptr, &run);
    Peer phone(port);
    EXPECT_TRUE(waitReady());
}

TEST_F(WifiAccessoryTest, TheWirelessSetupAnnouncesThePortReallyBound) {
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
    EXPECT_TRUE(waitReady());
}

TEST_F(WifiAccessoryTest, TheSetupSendsTheRunsValuesAsTheReloadRefreshedThem) {
    accessory.setWifiInfoReload([](libmiravo::MiravoSettings* settings) {
        settings->mSsid = "Refreshed";
        settings->mPassphrase = "pw-refreshed";
        settings->mChannel = 6;
    });
    run.mCarId = "the-runs-car";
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
