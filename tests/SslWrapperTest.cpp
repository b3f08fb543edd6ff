/*
 * Drives the head unit's TLS client against a phone-side TLS server in the same process, passing
 * the bytes between them as in-memory strings. Link joins the two ends: initialise both, run the
 * handshake loop, check the peer, then move data through the encryption and decryption pipelines.
 * Handshake output from the client carries a two-byte message type that Link strips before feeding
 * the phone, while pipeline ciphertext goes across unchanged. The two parameterised suites repeat
 * their tests under TLS 1.2 and TLS 1.3, because the last handshake flight and the session tickets
 * differ between them. Checks on failure paths often read captured log lines as well as return
 * values, so the log wording is part of what is tested. The closing tests cover PEM parsing, name
 * matching and credential files without a connection.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Hex.h"
#include "LogCapture.h"
#include "PhoneTls.h"
#include "SslWrapper.h"
#include "TestCerts.h"
#include "VeskUtilPem.h"
#include "protos.pb.h"

using testphone::PhoneTls;

namespace {

using Version = PhoneTls::Version;

constexpr time_t kDay = 24 * 60 * 60;

// Becomes the suffix of the parameterised test names, where GoogleTest accepts no dots or spaces;
// hence "Tls12" and not "TLS 1.2".
std::string versionName(Version v) { return v == Version::Tls12 ? "Tls12" : "Tls13"; }

// Head unit (SslWrapper, client) and phone (PhoneTls) wired back to back.
struct Link {
    // On the heap: std::mutex has no destructor that the thread sanitizer sees,
    // so mutexes reusing a stack address across tests look like one.
    std::unique_ptr<SslWrapper> owned{new SslWrapper};
    // Bound once to the object behind owned, so owned must stay declared before it and must not be
    // reset or replaced during the Link's life.
    SslWrapper& client = *owned;
    PhoneTls server;
    // Stays 0 until the phone has taken a step; the tests read 1 as completed and -1 as refused.
    int serverHandshake = 0;  // Last PhoneTls::handshake result.

    // Returns void because the ASSERT macros need it. They leave only this function, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well. The phone gets the same root as
    // the client, which lets it accept the head unit's certificate.
    void setUp(Version version, const TestCredential& phone) {
        const TestCertSet& certs = testCerts();
        ASSERT_TRUE(client.init(certs.rootCertPem, certs.headUnit.certPem, certs.headUnit.keyPem));
        ASSERT_TRUE(server.init(version, phone.certPem, phone.keyPem, certs.rootCertPem))
            << server.lastError();
    }

    // Runs the handshake the way the controller does; returns the client's last result.
    int handshake() {
        auto out = std::make_unique<IoBuffer>();
        // No input on the first call: the client speaks first and produces its ClientHello.
        int result = client.handshake(nullptr, 0, out.get());
        // A negative result covers both "needs more from the phone" and "failed"; the output tells
        // them apart. The limit of 10 steps ends a handshake that never settles.
        for (int step = 0; step < 10 && result < 0; ++step) {
            if (out->size() < 2) return result;  // Waiting without output: the controller gives up.
            // The phone takes bare TLS records, so the two type bytes are skipped. The size check
            // above also keeps this unsigned subtraction from wrapping.
            EXPECT_TRUE(server.feed(out->begin() + 2, out->size() - 2));
            serverHandshake = server.handshake();
            const std::string reply = server.drain();
            // A new buffer for each step: the client leaves the buffer as it was when it has
            // nothing to send, so a reused one would feed the previous flight to the phone again.
            out = std::make_unique<IoBuffer>();
            result = client.handshake(reply.data(), static_cast<unsigned int>(reply.size()),
                                      out.get());
        }
        // TLS 1.3: the client's Finished comes with the completing step.
        if (result == 1 && out->size() > 2) {
            // Without this step the phone would still be waiting under TLS 1.3 although the client
            // already reports 1, and serverHandshake would hold the result of the step before.
            EXPECT_TRUE(server.feed(out->begin() + 2, out->size() - 2));
            serverHandshake = server.handshake();
        }
        return result;
    }

    // Encrypts `plain` through the client pipeline; the ciphertext as sent.
    std::string encrypt(const std::string& plain) {
        // The pipeline takes a mutable pointer, so it gets a copy and the caller's text stays
        // untouched.
        std::string copy = plain;
        // The result counts the ciphertext bytes now waiting, not the plaintext taken in, so it is
        // larger than the input and sizes the buffer for the dequeue.
        int pending = client.encryptionPipelineEnqueue(&copy[0], static_cast<unsigned int>(copy.size()));
        if (pending <= 0) return std::string();
        std::string cipher(static_cast<size_t>(pending), '\0');
        int n = client.encryptionPipelineDequeue(&cipher[0], static_cast<unsigned int>(pending));
        EXPECT_EQ(pending, n);
        return cipher;
    }

    // Feeds ciphertext to the client and collects the results of each dequeue until 0 or failure.
    std::vector<int> decrypt(std::string cipher, std::string* plain, unsigned int room = 65536) {
        std::vector<int> results;
        // cipher is taken by value because the enqueue needs a mutable pointer.
        EXPECT_TRUE(client.decryptionPipelineEnqueue(&cipher[0], static_cast<unsigned int>(cipher.size())));
        std::vector<char> buf(room);
        for (int i = 0; i < 100; ++i) {
            int n = client.decryptionPipelineDequeue(buf.data(), room);
            // Recorded before the loop ends, so the closing 0 or failure is part of the result:
            // one five-byte record gives {5, 0}, and a broken one gives {-1}.
            results.push_back(n);
            if (n <= 0) break;
            plain->append(buf.data(), static_cast<size_t>(n));
        }
        return results;
    }
};

// ---------------------------------------------------------------------------
// Before and at initialisation.

TEST(SslWrapperTest, UnusedWrapperRefusesEverythingSafely) {
    LogCapture log;
    auto owned = std::make_unique<SslWrapper>();
    SslWrapper& w = *owned;
    // 0 stands for "no session"; a wrapper whose init failed must answer the same.
    EXPECT_EQ(0, w.getProtocolVersion());
    IoBuffer out;
    EXPECT_EQ(-1, w.handshake(nullptr, 0, &out));
    EXPECT_TRUE(log.contains("SslWrapper::Init must be called before handshake."));
    EXPECT_EQ(0u, out.size());
    EXPECT_EQ(vesk::STATUS_AUTHENTICATION_FAILURE, w.verifyPeer());
    char buf[16] = "abc";
    EXPECT_EQ(-1, w.encryptionPipelineEnqueue(buf, 3));
    EXPECT_EQ(-1, w.encryptionPipelineDequeue(buf, sizeof(buf)));
    EXPECT_FALSE(w.decryptionPipelineEnqueue(buf, 3));
    EXPECT_EQ(-1, w.decryptionPipelineDequeue(buf, sizeof(buf)));
    // There is no result to check: the call only has to return without crashing when nothing was
    // ever set up.
    w.shutdown();
}

// The cases walk through init in order: root, certificate, key, then the check that key and
// certificate belong together. After a failure the wrapper must behave like one that was never
// initialised: handshake gives -1, writes nothing, and the version is 0.
TEST(SslWrapperTest, InitFailuresLeaveNoUsableConnection) {
    const TestCertSet& certs = testCerts();
    struct Case {
        const char* name;
        std::string root, cert, key;
        const char* line;
    };
    // The last two cases differ in where they stop. A wrong key of the certificate's own type is
    // refused when it is set, while an Ed25519 key gets past that step and fails in the later pair
    // check, hence the other log line.
    const Case cases[] = {
        {"garbage root", "not a certificate", certs.headUnit.certPem, certs.headUnit.keyPem,
         "Failed to add root certificate."},
        {"garbage client certificate", certs.rootCertPem, "-----BEGIN CERTIFICATE-----\nAAAA\n",
         certs.headUnit.keyPem, "Failed to set client certificate."},
        {"garbage key", certs.rootCertPem, certs.headUnit.certPem, "", "Failed to set private key."},
        {"encrypted key, no prompt", certs.rootCertPem, certs.headUnit.certPem,
         encryptKeyPem(certs.headUnit.keyPem, "secret"), "Failed to set private key."},
        {"key of another certificate", certs.rootCertPem, certs.headUnit.certPem, certs.phone.keyPem,
         "Failed to set private key."},
        {"key of another type", certs.rootCertPem, certs.headUnit.certPem, certs.ed25519KeyPem,
         "SSL check private key failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture per case, as several cases expect the same line and an earlier one could
        // otherwise satisfy a later check.
        LogCapture log;
        auto owned = std::make_unique<SslWrapper>();
    SslWrapper& w = *owned;
        EXPECT_FALSE(w.init(c.root, c.cert, c.key));
        EXPECT_TRUE(log.contains("OpenSSL is the SSL implementation used in the receiver-lib."));
        EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
        IoBuffer out;
        EXPECT_EQ(-1, w.handshake(nullptr, 0, &out));
        EXPECT_EQ(0u, out.size());
        EXPECT_EQ(0, w.getProtocolVersion());
    }
}

TEST(SslWrapperTest, FirstStepSendsClientHelloBehindEncapsulatedSslType) {
    const TestCertSet& certs = testCerts();
    auto owned = std::make_unique<SslWrapper>();
    SslWrapper& w = *owned;
    ASSERT_TRUE(w.init(certs.rootCertPem, certs.headUnit.certPem, certs.headUnit.keyPem));
    LogCapture log;
    IoBuffer out;
    // Negative here is the normal answer: the hello is out and the client waits for the phone.
    EXPECT_LT(w.handshake(nullptr, 0, &out), 0);
    // Guards the reads of single bytes below, which go up to index 7.
    ASSERT_GT(out.size(), 9u);
    // 00 03 type, then a TLS handshake record (16 03 xx) holding a ClientHello (01).
    EXPECT_EQ("00 03 16 03", toHex(out.begin(), 4));
    // Seven bytes precede the record body: two of type and five of record header, whose last two
    // hold the length in big-endian order. A body of 258 bytes would show 01 02 there and make the
    // buffer 265 bytes long.
    EXPECT_EQ(out.size() - 7, static_cast<unsigned int>(out.begin()[5] << 8 | out.begin()[6]));
    EXPECT_EQ(0x01, out.begin()[7]);
    EXPECT_TRUE(log.contains("ssl state="));

    // Nothing new to say while waiting for the phone: out stays as it was.
    IoBuffer again(3);
    // The address is compared as well as the size, so a buffer replaced by another of three bytes
    // would be noticed.
    uint8_t* before = again.data;
    EXPECT_LT(w.handshake(nullptr, 0, &again), 0);
    EXPECT_EQ(before, again.data);
    EXPECT_EQ(3u, again.size());

    // The peer check cannot pass mid-handshake.
    EXPECT_EQ(vesk::STATUS_AUTHENTICATION_FAILURE, w.verifyPeer());
}

TEST(SslWrapperTest, GarbageFromPhoneFailsHandshakeWithoutOutput) {
    const TestCertSet& certs = testCerts();
    auto owned = std::make_unique<SslWrapper>();
    SslWrapper& w = *owned;
    ASSERT_TRUE(w.init(certs.rootCertPem, certs.headUnit.certPem, certs.headUnit.keyPem));
    IoBuffer first;
    ASSERT_LT(w.handshake(nullptr, 0, &first), 0);
    LogCapture log;
    // Starts like an application data record, which has no place before the phone's ServerHello.
    const std::string garbage = fromHex("17 03 03 00 05 01 02 03 04 05 FF FF");
    IoBuffer out;
    int r = w.handshake(garbage.data(), static_cast<unsigned int>(garbage.size()), &out);
    // Any result but 1 will do; the empty output is what tells the caller that the handshake is
    // over and not merely waiting.
    EXPECT_NE(1, r);
    EXPECT_EQ(0u, out.size());  // The controller turns this into an authentication failure.
    EXPECT_TRUE(log.contains("SSL error queue:"));
    EXPECT_EQ(vesk::STATUS_AUTHENTICATION_FAILURE, w.verifyPeer());
}

// The first connection is abandoned after its ClientHello. If any of its state outlived the second
// init, the opening call in Link::handshake would have no new hello to send and the loop would
// give up with a negative result.
TEST(SslWrapperTest, SecondInitReplacesTheConnection) {
    auto linkOwned = std::make_unique<Link>();
    Link& link = *linkOwned;
    const TestCertSet& certs = testCerts();
    ASSERT_TRUE(link.client.init(certs.rootCertPem, certs.headUnit.certPem, certs.headUnit.keyPem));
    IoBuffer out;
    ASSERT_LT(link.client.handshake(nullptr, 0, &out), 0);
    ASSERT_NO_FATAL_FAILURE(link.setUp(Version::Tls12, certs.phone));
    EXPECT_EQ(1, link.handshake());
}

// ---------------------------------------------------------------------------
// Handshake against a real OpenSSL server and the peer check.

class SslWrapperVersionTest : public testing::TestWithParam<Version> {};

TEST_P(SslWrapperVersionTest, HandshakeCompletesWithClientCertificate) {
    auto linkOwned = std::make_unique<Link>();
    Link& link = *linkOwned;
    ASSERT_NO_FATAL_FAILURE(link.setUp(GetParam(), testCerts().phone));
    LogCapture log;
    EXPECT_EQ(1, link.handshake());
    EXPECT_EQ(1, link.serverHandshake) << link.server.lastError();
    // Protocol numbers as TLS defines them: 0x0303 for 1.2 and 0x0304 for 1.3.
    const int expected = GetParam() == Version::Tls12 ? 0x0303 : 0x0304;
    EXPECT_EQ(expected, link.client.getProtocolVersion());
    EXPECT_EQ(expected, link.server.protocolVersion());
    // The phone reads this from the certificate it received, so it proves that the client really
    // presented one.
    EXPECT_EQ("Vesk Head Unit", link.server.peerOrganisation());
    EXPECT_TRUE(log.contains("SSL version=TLSv1." + std::string(GetParam() == Version::Tls12 ? "2" : "3")));
    EXPECT_TRUE(log.contains("Cipher name="));
}

// The handshake must complete in all of these cases, even with a wrong root or an expired
// certificate, since the client judges the phone only in verifyPeer. That call returns 0 for
// acceptance, -3 for a bad name or chain, and -24 for a certificate past its end when that is not
// allowed.
TEST_P(SslWrapperVersionTest, PeerCheckTable) {
    const TestCertSet& certs = testCerts();
    const time_t now = time(nullptr);
    struct Case {
        const char* name;
        const TestCredential* phone;
        bool allowExpired;
        time_t verificationTime;  // 0 = current time.
        int status;
        const char* line;
    };
    // The embedded NUL case needs a comparison over the full length: a C string compare would stop
    // at the NUL and see "Vesk Phone". The time cases move the clock and not the certificate: the
    // expired one passes when verified as of five days ago, and the good one fails with -24 as of
    // 400 days ahead. A certificate not yet valid passes even with allowExpired off.
    const Case cases[] = {
        {"right name", &certs.phone, true, 0, 0, "Verify returned 1 (OK)"},
        {"chain through an intermediate", &certs.phoneIntermediate, true, 0, 0,
         "Verify returned 1 (OK)"},
        {"wrong name", &certs.phoneWrongOrg, true, 0, -3,
         "Invalid peer certificate: organization name is Vesk Phono"},
        {"20-character name", &certs.phoneLongOrg, true, 0, -3,
         "Peer certificate organization name length too long"},
        {"no name", &certs.phoneNoOrg, true, 0, -3,
         "Invalid peer certificate: organization name not found"},
        {"embedded NUL", &certs.phoneNulOrg, true, 0, -3,
         "Invalid peer certificate: organization name is Vesk Phone\\x00evil"},
        {"wrong root", &certs.phoneOtherRoot, true, 0, -3,
         "Verify returned 0: unable to get local issuer certificate"},
        {"expired, allowed", &certs.phoneExpired, true, 0, 0,
         "Ignoring the expired certificate error according to verify settings"},
        {"expired, not allowed", &certs.phoneExpired, false, 0, -24,
         "Verify returned 0: certificate has expired"},
        {"expired, verified at a time it was valid", &certs.phoneExpired, false, now - 5 * kDay, 0,
         "Verify returned 1 (OK)"},
        {"valid now, verified after its end", &certs.phone, false, now + 400 * kDay, -24,
         "Verify returned 0: certificate has expired"},
        {"not yet valid", &certs.phoneNotYetValid, false, 0, 0,
         "Ignoring the not yet valid certificate error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto linkOwned = std::make_unique<Link>();
        Link& link = *linkOwned;
        ASSERT_NO_FATAL_FAILURE(link.setUp(GetParam(), *c.phone));
        ASSERT_EQ(1, link.handshake());
        // Both settings are changed after the handshake, so verifyPeer has to read them when it is
        // called and may not rely on values fixed earlier.
        link.client.setAllowExpired(c.allowExpired);
        if (c.verificationTime != 0) link.client.setVerificationTime(c.verificationTime);
        // Started after the handshake, so the expected line can only come from verifyPeer.
        LogCapture log;
        EXPECT_EQ(c.status, link.client.verifyPeer());
        EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
    }
}

// Two halves: the new name is accepted, and the default name is then refused. Together they show
// that the setter replaces the expected name and does not add a second one.
TEST_P(SslWrapperVersionTest, ExpectedOrganisationIsASetting) {
    const TestCertSet& certs = testCerts();
    {
        auto linkOwned = std::make_unique<Link>();
        Link& link = *linkOwned;
        ASSERT_NO_FATAL_FAILURE(link.setUp(GetParam(), certs.phoneWrongOrg));
        ASSERT_TRUE(link.client.setExpectedOrganisationName("Vesk Phono"));
        ASSERT_EQ(1, link.handshake());
        EXPECT_EQ(0, link.client.verifyPeer());
    }
    {
        auto linkOwned = std::make_unique<Link>();
        Link& link = *linkOwned;
        ASSERT_NO_FATAL_FAILURE(link.setUp(GetParam(), certs.phone));
        ASSERT_TRUE(link.client.setExpectedOrganisationName("Vesk Phono"));
        ASSERT_EQ(1, link.handshake());
        EXPECT_EQ(-3, link.client.verifyPeer());
    }
}

TEST_P(SslWrapperVersionTest, ServerRefusingTheClientFailsTheHandshake) {
    const TestCertSet& certs = testCerts();
    auto linkOwned = std::make_unique<Link>();
    Link& link = *linkOwned;
    ASSERT_TRUE(link.client.init(certs.rootCertPem, certs.headUnit.certPem, certs.headUnit.keyPem));
    // The phone trusts another root, so it rejects the head unit's certificate.
    ASSERT_TRUE(link.server.init(GetParam(), certs.phone.certPem, certs.phone.keyPem,
                                 certs.otherRootCertPem));
    LogCapture log;
    int r = link.handshake();
    // Under TLS 1.2 the phone checks the client certificate before it sends its Finished, so the
    // client sees the refusal. Under TLS 1.3 the client completes first and sends its certificate
    // in the last flight, so its own result may be 1 and only the phone's result shows the
    // refusal.
    if (GetParam() == Version::Tls12) {
        // The phone's alert reaches the head unit in place of its Finished.
        EXPECT_NE(1, r);
        EXPECT_TRUE(log.contains("SSL error queue:"));
    }
    EXPECT_EQ(-1, link.serverHandshake);
}

// ---------------------------------------------------------------------------
// Pipelines after the handshake.

class SslWrapperPipelineTest : public testing::TestWithParam<Version> {
protected:
    // Brings the link to the state the pipelines are used in, peer check included. A fatal failure
    // here makes GoogleTest skip the test body.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(link.setUp(GetParam(), testCerts().phone));
        ASSERT_EQ(1, link.handshake());
        ASSERT_EQ(1, link.serverHandshake);
        ASSERT_EQ(0, link.client.verifyPeer());
        // TLS 1.3 session tickets: consumed, no plaintext.
        std::string tickets = link.server.drain();
        // Taking the tickets out now keeps them from turning up in a later drain, where they would
        // add an unexpected record in front of the test's own.
        if (!tickets.empty()) {
            std::string plain;
            EXPECT_EQ(std::vector<int>{0}, link.decrypt(tickets, &plain));
            EXPECT_EQ("", plain);
        }
    }
    Link link;  // The fixture itself lives on the heap.
};

// A dequeue hands out at most one record, and 0 means that no complete record is waiting, not that
// the connection ended.
TEST_P(SslWrapperPipelineTest, RecordDecryptsToItsLengthThenZero) {
    ASSERT_TRUE(link.server.write("ping!"));
    std::string plain;
    EXPECT_EQ((std::vector<int>{5, 0}), link.decrypt(link.server.drain(), &plain));
    EXPECT_EQ("ping!", plain);

    // Two records in one frame: one result each.
    ASSERT_TRUE(link.server.write("abc"));
    ASSERT_TRUE(link.server.write("defgh"));
    plain.clear();
    EXPECT_EQ((std::vector<int>{3, 5, 0}), link.decrypt(link.server.drain(), &plain));
    EXPECT_EQ("abcdefgh", plain);

    // A record split over two frames: nothing until it is complete.
    ASSERT_TRUE(link.server.write("split"));
    std::string record = link.server.drain();
    plain.clear();
    // Seven bytes cover the five-byte record header and two bytes of the body, so the length is
    // known but the record cannot be opened yet. The second part then gives all five characters at
    // once.
    EXPECT_EQ(std::vector<int>{0}, link.decrypt(record.substr(0, 7), &plain));
    EXPECT_EQ((std::vector<int>{5, 0}), link.decrypt(record.substr(7), &plain));
    EXPECT_EQ("split", plain);
}

// decryptFrame reads the frame's own bytes while it writes plaintext over them: records
// that began before the frame must not be overwritten before they are read.
TEST_P(SslWrapperPipelineTest, FramesDecryptInPlace) {
    const std::string a(100, 'a'), b(50, 'b'), c(50, 'c');
    struct Case {
        const char* name;
        std::string enqueuedFirst;         // Sealed and fed through decryptionPipelineEnqueue.
        std::vector<std::string> records;  // Sealed one by one into the frames' stream.
        std::vector<size_t> cuts;          // Frame ends in that stream (the last is its end).
        std::vector<std::string> plain;    // Each frame's plaintext.
    };
    // With cuts {45} the 45 bytes end inside the first record, so frame one gives nothing. Frame
    // two then yields 200 characters, part of whose ciphertext had arrived before it; this is
    // where writing too early would destroy unread input. With {60} the short "x" record is
    // complete in frame one and the cut falls in the next record.
    const Case cases[] = {
        {"one record", "", {"ping!"}, {}, {"ping!"}},
        {"two records", "", {"abc", "defgh"}, {}, {"abcdefgh"}},
        {"record split after its header", "", {a, b}, {5}, {"", a + b}},
        {"record split early, more records behind it", "", {a, b, c}, {45}, {"", a + b + c}},
        {"record split late", "", {"x", a, b}, {60}, {"x", a + b}},
        {"ciphertext left in the pipeline", "z", {a}, {}, {"z" + a}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Must be sealed before the other records: TLS numbers records in sequence, so they open
        // only in the order they were written.
        if (!k.enqueuedFirst.empty()) {
            ASSERT_TRUE(link.server.write(k.enqueuedFirst));
            std::string early = link.server.drain();
            ASSERT_TRUE(link.client.decryptionPipelineEnqueue(
                &early[0], static_cast<unsigned int>(early.size())));
        }
        for (const std::string& r : k.records) ASSERT_TRUE(link.server.write(r));
        const std::string stream = link.server.drain();
        // Cuts become frame ends by adding the stream's length: {45} gives the frames [0, 45) and
        // [45, size), and no cuts give a single frame. The size check below keeps k.plain[f] in
        // range.
        std::vector<size_t> ends = k.cuts;
        ends.push_back(stream.size());
        ASSERT_EQ(k.plain.size(), ends.size());
        size_t at = 0;
        for (size_t f = 0; f < ends.size(); ++f) {
            // A heap copy freed at once: nothing of it may be read later.
            std::unique_ptr<uint8_t[]> frame(new uint8_t[ends[f] - at]);
            memcpy(frame.get(), stream.data() + at, ends[f] - at);
            const unsigned int length = static_cast<unsigned int>(ends[f] - at);
            // Source and destination are the same memory with the same length, which is the
            // overlap under test.
            const int n = link.client.decryptFrame(frame.get(), length, frame.get(), length);
            // A frame that completes no record returns 0, not a failure.
            ASSERT_EQ(static_cast<int>(k.plain[f].size()), n) << "frame " << f;
            EXPECT_EQ(k.plain[f], std::string(reinterpret_cast<char*>(frame.get()), n));
            at = ends[f];
        }
    }
}

// decryptFrame into a room of its own (a message being joined): plaintext that fills the
// room exactly is complete; one byte less room fills it and leaves the rest to the
// decryption pipeline.
TEST_P(SslWrapperPipelineTest, FrameDecryptsIntoARoomOfItsOwn) {
    const std::string a(300, 'a'), b(200, 'b');
    // The plaintext is 500 characters, so the rooms are 500, 499 and 250. One byte less cuts the
    // end of the second record; 250 less cuts inside the first, so a whole record has to wait
    // behind the remainder.
    for (unsigned int less : {0u, 1u, 250u}) {
        SCOPED_TRACE(less);
        ASSERT_TRUE(link.server.write(a));
        ASSERT_TRUE(link.server.write(b));
        std::string frame = link.server.drain();
        std::string room(a.size() + b.size() - less, '\0');
        const int n = link.client.decryptFrame(&frame[0], static_cast<unsigned int>(frame.size()),
                                               &room[0], static_cast<unsigned int>(room.size()));
        if (less == 0) {
            EXPECT_EQ(static_cast<int>(room.size()), n);
        } else {
            // The code replaces the byte count, but the room has been filled all the same; the
            // comparison at the end depends on that.
            EXPECT_EQ(ISslWrapper::kDecryptTooLong, n);
        }
        std::string rest(1000, '\0');
        std::string more;
        // Collects what did not fit. When the room was large enough the first dequeue gives 0 and
        // more stays empty.
        for (int i = 0; i < 10; ++i) {
            const int m = link.client.decryptionPipelineDequeue(&rest[0], 1000);
            ASSERT_GE(m, 0);
            if (m == 0) break;
            more.append(rest, 0, static_cast<size_t>(m));
        }
        // For 250 less, room holds 250 times 'a' and more holds the other 50 followed by the 200
        // 'b', so nothing is lost or repeated at the seam.
        EXPECT_EQ(a + b, room + more);
    }
}

TEST_P(SslWrapperPipelineTest, EncryptedBytesReachThePhone) {
    const std::string cipher = link.encrypt("hello phone");
    ASSERT_FALSE(cipher.empty());
    EXPECT_EQ("17 03 03", toHex(cipher.data(), 3));  // Application data record.
    ASSERT_TRUE(link.server.feed(cipher));
    EXPECT_EQ("hello phone", link.server.read());

    // More than one record's worth: all of it is waiting after one enqueue.
    std::string big(40000, 'x');
    // A TLS record holds at most 16384 bytes of plaintext, so 40000 need at least three. As 16384
    // is no multiple of 26, the pattern shifts from one full record to the next, and swapped or
    // repeated records would show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(link.server.feed(link.encrypt(big)));
    EXPECT_EQ(big, link.server.read());

    // Dequeue in pieces.
    std::string plain = "chunked";
    int pending = link.client.encryptionPipelineEnqueue(&plain[0], static_cast<unsigned int>(plain.size()));
    // Leaves something for the second dequeue and keeps &collected[4] inside the string.
    ASSERT_GT(pending, 4);
    std::string collected(static_cast<size_t>(pending), '\0');
    EXPECT_EQ(4, link.client.encryptionPipelineDequeue(&collected[0], 4));
    // Asking for more than is waiting gives a short count; here it is exactly the space left in
    // collected.
    EXPECT_EQ(pending - 4, link.client.encryptionPipelineDequeue(&collected[4], 1000));
    ASSERT_TRUE(link.server.feed(collected));
    EXPECT_EQ("chunked", link.server.read());

    // Nothing waiting: a failure, as the channel manager only asks for what is there.
    LogCapture log;
    char one;
    // Unlike decryption, where 0 means "nothing yet", an empty encryption pipeline answers with a
    // negative value.
    EXPECT_LT(link.client.encryptionPipelineDequeue(&one, 1), 0);
    EXPECT_TRUE(log.contains("Failed to read from encryption pipeline."));
}

TEST_P(SslWrapperPipelineTest, DecryptionFailures) {
    struct Case {
        const char* name;
        bool closeNotify;
        size_t flipAt;  // Byte to corrupt; 0 = none.
    };
    // Byte 10 lies behind the five-byte record header, so the record is still framed correctly and
    // fails only when it is opened.
    const Case cases[] = {
        {"corrupted record", false, 10},
        {"close_notify", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A link of its own for each case, because a connection that has failed or been closed
        // cannot serve the next one.
        auto freshOwned = std::make_unique<Link>();
        Link& fresh = *freshOwned;
        ASSERT_NO_FATAL_FAILURE(fresh.setUp(GetParam(), testCerts().phone));
        ASSERT_EQ(1, fresh.handshake());
        std::string plain;
        // Takes in session tickets first, so that the next drain holds only the record under test.
        fresh.decrypt(fresh.server.drain(), &plain);
        if (c.closeNotify) {
            fresh.server.sendCloseNotify();
        } else {
            ASSERT_TRUE(fresh.server.write("some payload bytes"));
        }
        std::string cipher = fresh.server.drain();
        ASSERT_GT(cipher.size(), c.flipAt);
        if (c.flipAt != 0) cipher[c.flipAt] = static_cast<char>(cipher[c.flipAt] ^ 0x40);
        LogCapture log;
        // The phone's close_notify counts as a failure too: a 0 would look like a record that is
        // still incomplete.
        EXPECT_EQ(std::vector<int>{-1}, fresh.decrypt(cipher, &plain));
        EXPECT_TRUE(log.contains("Error from SSL_read (ret=")) << testing::PrintToString(log.lines());
    }
}

// Only the client is shared between the threads. The phone seals its records before the writer
// starts and reads the answers after the join, so a data race found here points at SslWrapper and
// not at the test's server.
TEST_P(SslWrapperPipelineTest, ReaderAndWriterThreadsAtOnce) {
    constexpr int kCount = 200;
    std::vector<std::string> inbound;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(link.server.write("to head unit " + std::to_string(i)));
        inbound.push_back(link.server.drain());
    }
    std::string outboundCipher;
    std::string expectedOutbound;
    for (int i = 0; i < kCount; ++i) expectedOutbound += "to phone " + std::to_string(i);

    std::atomic<bool> writerOk(true);
    // Failures go into a flag and are checked on the main thread. outboundCipher needs no lock,
    // since only this thread touches it until the join.
    std::thread writer([&] {
        for (int i = 0; i < kCount; ++i) {
            std::string plain = "to phone " + std::to_string(i);
            int pending = link.client.encryptionPipelineEnqueue(&plain[0], static_cast<unsigned int>(plain.size()));
            if (pending <= 0) { writerOk = false; return; }
            std::string cipher(static_cast<size_t>(pending), '\0');
            // With a single writer nobody else adds or takes ciphertext between the two calls, so
            // the count from the enqueue must match exactly.
            if (link.client.encryptionPipelineDequeue(&cipher[0], static_cast<unsigned int>(pending)) != pending) {
                writerOk = false;
                return;
            }
            outboundCipher += cipher;
        }
    });
    std::string inboundPlain;
    bool readerOk = true;
    std::vector<char> buf(4096);
    for (std::string& record : inbound) {
        // After a failure the loop runs on without feeding more and does not return: leaving the
        // test before the join would destroy a running std::thread and end the process.
        readerOk = readerOk && link.client.decryptionPipelineEnqueue(&record[0], static_cast<unsigned int>(record.size()));
        int n;
        // readerOk is tested first so that n is not needed after a failed enqueue. A negative n
        // just ends the loop and shows up as missing text in the comparison below.
        while (readerOk && (n = link.client.decryptionPipelineDequeue(buf.data(), 4096)) > 0) {
            inboundPlain.append(buf.data(), static_cast<size_t>(n));
        }
    }
    writer.join();
    EXPECT_TRUE(readerOk);
    EXPECT_TRUE(writerOk);
    std::string expectedInbound;
    for (int i = 0; i < kCount; ++i) expectedInbound += "to head unit " + std::to_string(i);
    EXPECT_EQ(expectedInbound, inboundPlain);
    // One feed for the 200 messages, in the order they were sealed; a lost or reordered record
    // would break the TLS sequence.
    ASSERT_TRUE(link.server.feed(outboundCipher));
    EXPECT_EQ(expectedOutbound, link.server.read());
}

// The lambda gives readable names, such as Versions/SslWrapperVersionTest.PeerCheckTable/Tls12, in
// place of a bare index.
INSTANTIATE_TEST_SUITE_P(Versions, SslWrapperVersionTest,
                         testing::Values(Version::Tls12, Version::Tls13),
                         [](const testing::TestParamInfo<Version>& info) { return versionName(info.param); });
INSTANTIATE_TEST_SUITE_P(Versions, SslWrapperPipelineTest,
                         testing::Values(Version::Tls12, Version::Tls13),
                         [](const testing::TestParamInfo<Version>& info) { return versionName(info.param); });

// ---------------------------------------------------------------------------
// PEM and name helpers on their own.

TEST(VeskUtilPemTest, ParsersYieldEmptyOnBadInput) {
    const TestCertSet& certs = testCerts();
    EXPECT_TRUE(VeskUtil::ReadPemCertificate(certs.rootCertPem));
    EXPECT_TRUE(VeskUtil::ReadPrivateKey(certs.headUnit.keyPem));
    EXPECT_FALSE(VeskUtil::ReadPemCertificate(""));
    // Valid PEM of the wrong kind: the parser has to look at what the block holds, not just find
    // one.
    EXPECT_FALSE(VeskUtil::ReadPemCertificate(certs.headUnit.keyPem));
    EXPECT_FALSE(VeskUtil::ReadPrivateKey(certs.rootCertPem));
    // Cut after 60 characters, so the closing line is missing.
    EXPECT_FALSE(VeskUtil::ReadPrivateKey(certs.headUnit.keyPem.substr(0, 60)));
    // Encrypted: refused at once instead of asking for a pass phrase.
    EXPECT_FALSE(VeskUtil::ReadPrivateKey(encryptKeyPem(certs.headUnit.keyPem, "secret")));
}

TEST(VeskUtilPemTest, VerifyCertificateNameEdges) {
    const TestCertSet& certs = testCerts();
    VeskUtil::X509Ptr phone = VeskUtil::ReadPemCertificate(certs.phone.certPem);
    ASSERT_TRUE(phone);
    LogCapture log;
    // A null certificate is refused silently, unlike a wrong name, which is logged.
    EXPECT_FALSE(VeskUtil::VerifyCertificateName(nullptr, "Vesk Phone"));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(VeskUtil::VerifyCertificateName(phone.get(), "Vesk Phone"));
    // One character short: the match must be exact, not by prefix. The log line names the
    // certificate's organisation and not the expected one.
    EXPECT_FALSE(VeskUtil::VerifyCertificateName(phone.get(), "Vesk Phon"));
    EXPECT_TRUE(log.contains("Invalid peer certificate: organization name is Vesk Phone"));
    log.clear();
    // Here the expected name is the long one, with 20 characters, and it is reported with the same
    // line as a long name in a certificate.
    EXPECT_FALSE(VeskUtil::VerifyCertificateName(phone.get(), "Vesk Phone Vesk Phon"));
    EXPECT_TRUE(log.contains("Peer certificate organization name length too long"));
}

TEST(VeskUtilPemTest, ExpectedOrganisationSetterRefusesUnusableNames) {
    auto owned = std::make_unique<SslWrapper>();
    SslWrapper& w = *owned;
    EXPECT_EQ("Vesk Phone", w.expectedOrganisationName());
    EXPECT_TRUE(w.allowExpired());
    EXPECT_FALSE(w.setExpectedOrganisationName(""));
    EXPECT_FALSE(w.setExpectedOrganisationName("Vesk Phone Vesk Phon"));
    // The explicit length of 10 keeps the NUL and the five characters behind it; built from the
    // literal alone the string would end after "Vesk".
    EXPECT_FALSE(w.setExpectedOrganisationName(std::string("Vesk\0Phone", 10)));
    // A refused name leaves the earlier setting in place.
    EXPECT_EQ("Vesk Phone", w.expectedOrganisationName());
    EXPECT_TRUE(w.setExpectedOrganisationName("Other Make"));
    EXPECT_EQ("Other Make", w.expectedOrganisationName());
}

TEST(VeskUtilPemTest, CredentialFilesRoundTrip) {
    const TestCertSet& certs = testCerts();
    // A writable array, because mkdtemp replaces the X characters with the name it chose.
    char pattern[] = "/tmp/vesk-creds-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    // This subdirectory does not exist yet, so writeCredentialFiles has to create it.
    const std::string dir = std::string(pattern) + "/phone";
    CredentialFiles files;
    ASSERT_TRUE(writeCredentialFiles(dir, certs.rootCertPem, certs.phoneIntermediate, &files));
    EXPECT_EQ(certs.rootCertPem, readTextFile(files.rootCertPath));
    EXPECT_EQ(certs.phoneIntermediate.certPem, readTextFile(files.certPath));
    EXPECT_EQ(certs.phoneIntermediate.keyPem, readTextFile(files.keyPath));
    // rmdir removes only empty directories, so the files go first, then the inner directory, then
    // the outer one.
    std::remove(files.rootCertPath.c_str());
    std::remove(files.certPath.c_str());
    std::remove(files.keyPath.c_str());
    rmdir(dir.c_str());
    rmdir(pattern);
}

}  // namespace
