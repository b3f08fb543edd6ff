// Whole sessions in one process: the receiver over a socketpair transport against a
// phone-side driver with OpenSSL in the server role.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Hex.h"
#include "NullControllerCallbacks.h"
#include "PhoneTls.h"
#include "PingService.h"
#include "ProtocolEndpointBase.h"
#include "SocketPairTransport.h"
#include "SslWrapper.h"
#include "TestCerts.h"
#include "VeskReceiver.h"
#include "protos.pb.h"

using testphone::PhoneTls;

namespace {

constexpr int kTimeoutMs = 30000;  // Generous: sanitizers and qemu are slow.

// Puts the 16-bit type in front of the body, high byte first, which is how messages start on the
// link. Type 0x0003 with no body gives the bytes 00 03.
std::string typed(uint16_t type, const std::string& body = std::string()) {
    std::string bytes;
    bytes.push_back(static_cast<char>(type >> 8));
    bytes.push_back(static_cast<char>(type & 0xff));
    return bytes + body;
}

std::string typed(uint16_t type, const google::protobuf::MessageLite& message) {
    return typed(type, message.SerializeAsString());
}

// Reads back what typed wrote. The casts through uint8_t keep a byte such as 0xFF from being
// sign-extended where char is signed, so 00 FF gives 0x00FF. Input shorter than two bytes gives
// 0xFFFF, which stands for no type.
uint16_t typeOf(const std::string& bytes) {
    if (bytes.size() < 2) return 0xFFFF;
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8) |
                                 static_cast<uint8_t>(bytes[1]));
}

// The phone's end of the link: frames on a socket, TLS as the server.
class Phone {
public:
    struct Message {
        uint8_t channel = 0;
        uint8_t flags = 0;   // Of the last frame.
        std::string bytes;   // Plaintext, type first.
        uint16_t type() const { return typeOf(bytes); }
    };

    // Takes over fd, which the destructor closes, but borrows tls, so the PhoneTls must outlive
    // the Phone.
    Phone(int fd, PhoneTls* tls) : mFd(fd), mTls(tls) {}
    ~Phone() { close(mFd); }

    // Sends the bytes as one unencrypted frame. 0x03 marks it as both first and last fragment, and
    // control adds 0x04, giving 0x03 or 0x07.
    bool sendPlain(uint8_t channel, const std::string& bytes, bool control = false) {
        return sendFrame(channel, static_cast<uint8_t>(0x03 | (control ? 0x04 : 0)), bytes);
    }

    // Seals the plaintext and sends the ciphertext as one frame. The flags gain the encrypted bit
    // 0x08, so they are 0x0B, or 0x0F with control.
    bool sendEncrypted(uint8_t channel, const std::string& plaintext, bool control = false) {
        if (!mTls->write(plaintext)) return false;
        // TLS output left over from the handshake (TLS 1.3 tickets) goes in front.
        std::string ciphertext = mPending + mTls->drain();
        // The leftover records must go out exactly once. TLS numbers its records implicitly, so a
        // repeated one would not decrypt at the head unit.
        mPending.clear();
        return sendFrame(channel, static_cast<uint8_t>(0x0B | (control ? 0x04 : 0)), ciphertext);
    }

    // Next complete message; false on end of stream or timeout.
    bool read(Message* out, int timeoutMs = kTimeoutMs) {
        // Collects the payloads of consecutive frames up to a last one. Channels are not compared
        // while joining, so fragments of two messages must not be interleaved. The timeout applies
        // to each readExact call, not to the message as a whole.
        std::string joined;
        for (;;) {
            uint8_t header[4];
            if (!readExact(header, 4, timeoutMs)) return false;
            // The low two bits give the fragment's place: 1 is the first of several, 0 a middle
            // one, 2 the last, and 3 a whole message in one frame.
            uint8_t kind = header[1] & 0x03;
            size_t length = static_cast<size_t>((header[2] << 8) | header[3]);
            // A first fragment has four more bytes between header and payload. They are not
            // counted in length, so they must be read off here or they would be taken for payload.
            if (kind == 1) {
                uint8_t total[4];
                if (!readExact(total, 4, timeoutMs)) return false;
            }
            std::string payload(length, '\0');
            if (length > 0 && !readExact(&payload[0], length, timeoutMs)) return false;
            // Before the phone's handshake is done, a payload is kept as it came, whatever its
            // flags. Afterwards each encrypted frame is replaced by its plaintext before joining,
            // so the joined message starts with its type.
            if ((header[1] & 0x08) != 0 && mTls->handshakeDone()) {
                mTls->feed(payload);
                payload = mTls->read();
            }
            joined += payload;
            if (kind == 3 || kind == 2) {
                out->channel = header[0];
                out->flags = header[1];
                out->bytes = joined;
                return true;
            }
        }
    }

    // Reads until a message of `type` arrives (or, with type 0, until `pings` head-unit
    // pings have been answered in all); answers the head unit's pings on the way.
    bool readUntil(uint16_t type, Message* out, int pings = 0) {
        for (;;) {
            // The count runs from the Phone's construction, so pings answered during earlier waits
            // are included and the call may return without reading anything into out.
            if (type == 0 && mPingsAnswered >= pings) return true;
            if (!read(out)) return false;
            // Tested before the ping branch, so a caller waiting for MESSAGE_PING_REQUEST gets the
            // ping itself, unanswered and uncounted.
            if (type != 0 && out->type() == type) return true;
            // The answer goes out encrypted, so a ping that comes before the handshake is done is
            // stored with the other messages instead.
            if (out->type() == vesk::MESSAGE_PING_REQUEST && mTls->handshakeDone()) {
                vesk::PingRequest request;
                if (!request.ParseFromString(out->bytes.substr(2))) return false;
                ++mPingsAnswered;
                vesk::PingResponse response;
                response.set_timestamp(request.timestamp());
                if (!sendEncrypted(0, typed(vesk::MESSAGE_PING_RESPONSE, response))) return false;
                continue;
            }
            // Skipped messages are kept so that a test can check at its end that none of them was
            // an error report.
            mOthers.push_back(*out);
        }
    }

    // Drives the handshake from the head unit's ClientHello to AUTH_COMPLETE.
    bool handshake(std::string* authComplete) {
        // Each pass feeds one handshake message to the server and returns its output. Any
        // AUTH_COMPLETE counts as success here, even one with a failure status: the caller
        // compares the bytes, as RejectedPhoneCertificateEndsTheLink does.
        Message m;
        for (;;) {
            if (!read(&m)) return false;
            if (m.type() == vesk::MESSAGE_AUTH_COMPLETE) {
                *authComplete = m.bytes;
                return true;
            }
            if (m.type() != vesk::MESSAGE_ENCAPSULATED_SSL || m.channel != 0) return false;
            mTls->feed(m.bytes.substr(2));
            if (mTls->handshake() < 0) return false;
            std::string out = mTls->drain();
            // A TLS 1.3 server is done once it has the client's Finished, so its output then is no
            // longer part of the handshake. In TLS 1.2 the server sends the last flight, so that
            // output must go out as a handshake message even with handshakeDone() true, or the
            // head unit would wait for it forever.
            if (mTls->handshakeDone() && mTls->protocolVersion() == 0x0304) {
                // TLS 1.3 tickets follow the handshake: they ride with the first record.
                mPending += out;
            } else if (!out.empty()) {
                if (!sendPlain(0, typed(vesk::MESSAGE_ENCAPSULATED_SSL, out))) return false;
            }
        }
    }

    int pingsAnswered() const { return mPingsAnswered; }
    const std::vector<Message>& others() const { return mOthers; }

private:
    // The header is four bytes: channel, flags, and the payload length with its high byte first,
    // so 300 goes out as 01 2C. A payload over 0xFFFF bytes does not fit the length field and is
    // refused, as this side does not split messages.
    bool sendFrame(uint8_t channel, uint8_t flags, const std::string& payload) {
        if (payload.size() > 0xFFFF) return false;
        std::string frame;
        frame.push_back(static_cast<char>(channel));
        frame.push_back(static_cast<char>(flags));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xff));
        frame += payload;
        size_t done = 0;
        while (done < frame.size()) {
            // send may take just part of the frame, so the loop resumes at done. MSG_NOSIGNAL
            // turns a write to a closed link into an error return instead of a SIGPIPE that would
            // end the test process.
            ssize_t n = send(mFd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool readExact(void* buffer, size_t length, int timeoutMs) {
        // One deadline covers the whole buffer, so bytes that trickle in singly cannot stretch the
        // wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t done = 0;
        while (done < length) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{};
            p.fd = mFd;
            p.events = POLLIN;
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to give up.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t n = recv(mFd, static_cast<char*>(buffer) + done, length - done, 0);
            // Zero means the other end has closed; a partly filled buffer then counts as a
            // failure.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    const int mFd;                  // Owned socket.
    PhoneTls* const mTls;           // Unowned server-role TLS.
    std::string mPending;           // TLS output to put in front of the next encrypted frame.
    int mPingsAnswered = 0;         // Head-unit pings answered by readUntil.
    std::vector<Message> mOthers;   // Messages readUntil skipped.
};

// The host: records events, answers bye-bye and stops the link like the integration layer.
class Host : public NullControllerCallbacks {
public:
    // Joins the six values with commas, empty ones included, so a request with just the device
    // name Pixel is recorded as "discovery ,,,,Pixel,".
    void serviceDiscoveryRequestCallback(const std::string& a, const std::string& b,
                                         const std::string& c, const std::string& d,
                                         const std::string& name,
                                         const std::string& phone) override {
        add("discovery " + a + "," + b + "," + c + "," + d + "," + name + "," + phone);
    }
    // Asking for the stop here is what lets a test wait for the transport to exit after a refused
    // version or certificate. The event is added first, so it is there once the link has ended.
    void unrecoverableErrorCallback(vesk::MessageStatus status) override {
        add("error " + std::to_string(status));
        if (transport != nullptr) transport->requestStop();
    }
    void pingRequestCallback(int64_t t) override { add("ping " + std::to_string(t)); }
    // Grants whatever focus was asked for by handing the type back to the controller, which leads
    // to the notification the phone waits for.
    void navigationFocusCallback(vesk::NavFocusType type) override {
        add("navFocus " + std::to_string(type));
        if (receiver != nullptr) receiver->controller().setNavigationFocus(type);
    }
    // The answer is handed over before the stop is requested; the other way round, the phone could
    // miss it.
    void byeByeRequestCallback(vesk::ByeByeReason reason) override {
        add("byeBye " + std::to_string(reason));
        if (receiver != nullptr) receiver->controller().sendByeByeResponse();
        if (transport != nullptr) transport->requestStop();
    }

    // Returns a copy made under the lock, so a test can look through it while callbacks still add
    // events.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> hold(mLock);
        return mEvents;
    }

    VeskReceiver* receiver = nullptr;  // Unowned; set before the link starts.
    Transport* transport = nullptr;    // Unowned; set before the link starts.

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> hold(mLock);
        mEvents.push_back(e);
    }
    std::mutex mLock;                  // Guards mEvents.
    std::vector<std::string> mEvents;  // Host events, oldest first.
};

// A service without behaviour of its own, for tests that need registered ids and a channel to
// open.
class StatusEndpoint : public ProtocolEndpointBase {
public:
    StatusEndpoint(uint8_t id, IMessageRouter* router) : ProtocolEndpointBase(id, router) {}
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override {
        vesk::Service* s = response->add_services();
        s->set_id(serviceId());
        // Calling the mutable accessor is enough to mark the empty submessage as present, and that
        // tells the phone what kind of service this is.
        s->mutable_phone_status_service();
    }
};

// One head unit on one end of a socketpair, the phone on the other.
class Session {
public:
    // Sets up host, credentials and services before starting the link, so callbacks find them in
    // place. The outcome of the TLS and credential steps goes to serverOk and credsOk for the test
    // to assert, as a constructor cannot return it.
    explicit Session(const TestCredential& phoneCredential,
                     PhoneTls::Version version = PhoneTls::Version::Tls13) {
        int fds[2];
        // Leaves the pointers null, which the destructor allows for.
        if (!SocketPairTransport::makePair(fds)) return;
        const TestCertSet& certs = testCerts();
        serverOk = tls.init(version, phoneCredential.certPem, phoneCredential.keyPem,
                            certs.rootCertPem);
        receiver = std::make_shared<VeskReceiver>();
        transport = std::make_shared<SocketPairTransport>(receiver, fds[0]);
        host = std::make_shared<Host>();
        host->receiver = receiver.get();
        host->transport = transport.get();
        receiver->init(host);
        Controller& c = receiver->controller();
        c.mHeadUnitName = "Test Unit";
        c.mCarManufacturer = "Maker";
        c.mDriverPosition = vesk::DRIVER_POSITION_RIGHT;
        credsOk = c.setClientCreds(certs.rootCertPem, certs.headUnit.certPem, certs.headUnit.keyPem);
        status3.reset(new StatusEndpoint(3, &receiver->router()));
        status1.reset(new StatusEndpoint(1, &receiver->router()));
        receiver->registerService(status3.get());
        receiver->registerService(status1.get());
        phone.reset(new Phone(fds[1], &tls));
        receiver->start();
        transport->start();
    }

    ~Session() {
        // The order matters: request the stop, close the phone's socket so that a blocked reader
        // returns, then wait. Waiting first could hang. The endpoints are members, so they are
        // destroyed after the receiver that was given their raw pointers has shut down.
        if (transport) {
            transport->requestStop();
            phone.reset();  // Closing the phone's end ends the reader.
            transport->waitForExit();
        }
        if (receiver) receiver->shutdown();
    }

    // Version exchange with ping interval 50 ms and a generous timeout.
    bool acceptVersion() {
        // The head unit speaks first: type 00 01 followed by 00 04 00 03, without the encrypted
        // bit.
        Phone::Message m;
        if (!phone->read(&m) || m.bytes != fromHex("00 01 00 04 00 03") || (m.flags & 0x08) != 0) {
            return false;
        }
        vesk::VersionResponseOptions options;
        vesk::PingConfiguration* ping =
            options.mutable_connection_configuration()->mutable_ping_configuration();
        // The short interval gives a test several head-unit pings within a fraction of a second,
        // while the long timeout keeps a slow run from ending the link.
        ping->set_interval_ms(50);
        ping->set_timeout_ms(60000);
        // The reply repeats 00 04 00 03 and ends its fixed part with 00 00, where
        // RefusedVersionEndsTheLink sends FF FF. The serialized options follow directly.
        return phone->sendPlain(0, fromHex("00 02 00 04 00 03 00 00") + options.SerializeAsString());
    }

    // Declared first and so destroyed last, because phone holds a plain pointer to it.
    PhoneTls tls;
    std::shared_ptr<VeskReceiver> receiver;
    std::shared_ptr<SocketPairTransport> transport;
    std::shared_ptr<Host> host;
    std::unique_ptr<Phone> phone;
    std::unique_ptr<StatusEndpoint> status3;  // Registered as service 3.
    std::unique_ptr<StatusEndpoint> status1;  // Registered as service 1.
    bool serverOk = false;  // The phone's TLS server was set up.
    bool credsOk = false;   // The head unit took its credentials.
};

}  // namespace

class SessionTest : public ::testing::TestWithParam<PhoneTls::Version> {};

// Takes one link through its whole life, once per TLS version. Each step needs the one before it,
// so the steps that carry the session forward are asserted and the details are merely expected.
TEST_P(SessionTest, FromVersionRequestToByeBye) {
    Session s(testCerts().phone, GetParam());
    ASSERT_TRUE(s.serverOk) << s.tls.lastError();
    ASSERT_TRUE(s.credsOk);
    ASSERT_TRUE(s.acceptVersion());

    std::string authComplete;
    ASSERT_TRUE(s.phone->handshake(&authComplete)) << s.tls.lastError();
    // Type 4, then field 1 as the varint 0, the success status.
    EXPECT_EQ("00 04 08 00", toHex(authComplete));
    EXPECT_TRUE(s.tls.handshakeDone());
    EXPECT_EQ(GetParam() == PhoneTls::Version::Tls12 ? 0x0303 : 0x0304, s.tls.protocolVersion());
    EXPECT_EQ("Vesk Head Unit", s.tls.peerOrganisation());

    // Service discovery.
    vesk::ServiceDiscoveryRequest request;
    request.set_device_name("Pixel");
    ASSERT_TRUE(s.phone->sendEncrypted(0, typed(vesk::MESSAGE_SERVICE_DISCOVERY_REQUEST, request)));
    Phone::Message m;
    ASSERT_TRUE(s.phone->readUntil(vesk::MESSAGE_SERVICE_DISCOVERY_RESPONSE, &m));
    EXPECT_EQ(0x0B, m.flags);
    vesk::ServiceDiscoveryResponse response;
    ASSERT_TRUE(response.ParseFromString(m.bytes.substr(2)));
    ASSERT_EQ(2, response.services_size());
    // The services were registered as 3 and then 1, so this order shows that the response sorts
    // them by id.
    EXPECT_EQ(1, response.services(0).id());
    EXPECT_EQ(3, response.services(1).id());
    EXPECT_EQ("Test Unit", response.hu_name());
    EXPECT_EQ("Maker", response.headunit_info().car_manufacturer());
    EXPECT_EQ(vesk::DRIVER_POSITION_RIGHT, response.driver_position());
    EXPECT_EQ(50u, response.connection_configuration().ping_configuration().interval_ms());
    EXPECT_EQ(60000u, response.connection_configuration().ping_configuration().timeout_ms());

    // Channel opens: one refused, one granted, answered on their own channels.
    vesk::ChannelOpenRequest open;
    open.set_priority(0);
    // No service 9 is registered, so this open must be refused.
    open.set_service_id(9);
    ASSERT_TRUE(s.phone->sendEncrypted(5, typed(vesk::MESSAGE_CHANNEL_OPEN_REQUEST, open), true));
    ASSERT_TRUE(s.phone->readUntil(vesk::MESSAGE_CHANNEL_OPEN_RESPONSE, &m));
    EXPECT_EQ(5, m.channel);
    EXPECT_EQ(0x0F, m.flags);
    // Field 1 holds -4. Protobuf sign-extends a negative int32 to 64 bits, which takes ten varint
    // bytes: FC carries the low seven bits 1111100, and the remaining bits are ones.
    EXPECT_EQ("00 08 08 FC FF FF FF FF FF FF FF FF 01", toHex(m.bytes));
    open.set_service_id(3);
    ASSERT_TRUE(s.phone->sendEncrypted(4, typed(vesk::MESSAGE_CHANNEL_OPEN_REQUEST, open), true));
    ASSERT_TRUE(s.phone->readUntil(vesk::MESSAGE_CHANNEL_OPEN_RESPONSE, &m));
    EXPECT_EQ(4, m.channel);
    EXPECT_EQ("00 08 08 00", toHex(m.bytes));
    // The endpoint hears of the open after its answer was queued.
    for (int i = 0; i < 2000 && !s.status3->isChannelOpen(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(s.status3->isChannelOpen());

    // Pings both ways.
    vesk::PingRequest ping;
    ping.set_timestamp(77);
    ping.set_data("\xAB");
    ASSERT_TRUE(s.phone->sendEncrypted(0, typed(vesk::MESSAGE_PING_REQUEST, ping)));
    ASSERT_TRUE(s.phone->readUntil(vesk::MESSAGE_PING_RESPONSE, &m));
    // The timestamp 77 comes back as 4D in field 1 and the data byte AB as field 2 with length 1,
    // so both are echoed.
    EXPECT_EQ("00 0C 08 4D 12 01 AB", toHex(m.bytes));
    ASSERT_TRUE(s.phone->readUntil(0, &m, 3));

    // A focus request is answered by the host.
    vesk::NavFocusRequestNotification focus;
    focus.set_focus_type(vesk::NAV_FOCUS_PROJECTED);
    ASSERT_TRUE(s.phone->sendEncrypted(0, typed(vesk::MESSAGE_NAV_FOCUS_REQUEST, focus)));
    ASSERT_TRUE(s.phone->readUntil(vesk::MESSAGE_NAV_FOCUS_NOTIFICATION, &m));
    EXPECT_EQ("00 0E 08 02", toHex(m.bytes));

    // Bye-bye: the host answers and stops the link gracefully.
    vesk::ByeByeRequest bye;
    bye.set_reason(vesk::USER_SELECTION);
    ASSERT_TRUE(s.phone->sendEncrypted(0, typed(vesk::MESSAGE_BYEBYE_REQUEST, bye)));
    ASSERT_TRUE(s.phone->readUntil(vesk::MESSAGE_BYEBYE_RESPONSE, &m));
    EXPECT_EQ("00 10", toHex(m.bytes));
    s.transport->waitForExit();

    std::vector<std::string> events = s.host->events();
    // There is no "ping 77" in the list: the host is not told of the phone's ping, though it would
    // record one.
    EXPECT_EQ((std::vector<std::string>{"discovery ,,,,Pixel,", "navFocus 2", "byeBye 1"}), events);
    for (const Phone::Message& other : s.phone->others()) {
        EXPECT_NE(vesk::MESSAGE_UNEXPECTED_MESSAGE, other.type()) << toHex(other.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Tls, SessionTest,
                         ::testing::Values(PhoneTls::Version::Tls12, PhoneTls::Version::Tls13),
                         [](const ::testing::TestParamInfo<PhoneTls::Version>& info) {
                             return info.param == PhoneTls::Version::Tls12 ? "Tls12" : "Tls13";
                         });

TEST(SessionRefusalTest, PeerThatSkipsTlsGetsNoDiscoveryResponse) {
    // The phone accepts the version but leaves the ClientHello unanswered, so the head unit stays
    // in its handshake for the whole test.
    Session s(testCerts().phone);
    ASSERT_TRUE(s.acceptVersion());
    Phone::Message m;
    ASSERT_TRUE(s.phone->read(&m));
    EXPECT_EQ(vesk::MESSAGE_ENCAPSULATED_SSL, m.type());  // The ClientHello, ignored.

    vesk::ServiceDiscoveryRequest request;
    ASSERT_TRUE(s.phone->sendPlain(0, typed(vesk::MESSAGE_SERVICE_DISCOVERY_REQUEST, request)));
    ASSERT_TRUE(s.phone->read(&m));
    EXPECT_EQ("00 FF", toHex(m.bytes));
    vesk::ChannelOpenRequest open;
    open.set_priority(0);
    open.set_service_id(3);
    ASSERT_TRUE(s.phone->sendPlain(0, typed(vesk::MESSAGE_CHANNEL_OPEN_REQUEST, open), true));
    // This second request serves as a marker: if its 00 FF is the next message read, the channel
    // open sent before it got no answer.
    ASSERT_TRUE(s.phone->sendPlain(0, typed(vesk::MESSAGE_SERVICE_DISCOVERY_REQUEST, request)));
    ASSERT_TRUE(s.phone->read(&m));
    EXPECT_EQ(0, m.channel);
    EXPECT_EQ("00 FF", toHex(m.bytes));  // The open on channel 0 got no answer.
    EXPECT_FALSE(s.status3->isChannelOpen());
    // Nothing else comes: no discovery response, no pings.
    EXPECT_FALSE(s.phone->read(&m, 500));
    EXPECT_TRUE(s.host->events().empty());
    EXPECT_EQ(Controller::LinkState::kHandshaking, s.receiver->controller().linkState());
}

TEST(SessionRefusalTest, RejectedPhoneCertificateEndsTheLink) {
    // This certificate chains to the expected root but names another organisation. TLS itself
    // completes, and the refusal comes from the head unit's own check of the peer.
    Session s(testCerts().phoneWrongOrg, PhoneTls::Version::Tls12);
    ASSERT_TRUE(s.serverOk) << s.tls.lastError();
    ASSERT_TRUE(s.acceptVersion());
    std::string authComplete;
    ASSERT_TRUE(s.phone->handshake(&authComplete)) << s.tls.lastError();
    EXPECT_EQ("00 04 08 FD FF FF FF FF FF FF FF FF 01", toHex(authComplete));
    s.transport->waitForExit();  // The host stops the link on the error.
    EXPECT_EQ((std::vector<std::string>{"error -3"}), s.host->events());
    EXPECT_EQ(nullptr, s.receiver->channelManager().getChannel(3));
}

TEST(SessionRefusalTest, RefusedVersionEndsTheLink) {
    Session s(testCerts().phone);
    Phone::Message m;
    ASSERT_TRUE(s.phone->read(&m));
    // FF FF read as a signed 16-bit number is -1, the status the host then records.
    ASSERT_TRUE(s.phone->sendPlain(0, fromHex("00 02 00 05 00 00 FF FF")));
    s.transport->waitForExit();
    EXPECT_EQ((std::vector<std::string>{"error -1"}), s.host->events());
}
