// Channel manager: queueing and round-robin hand-out of outgoing frames,
// graceful stop, reassembly and checks of incoming frames, framing errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChannelManager.h"
#include "ChannelManagerTestFakes.h"
#include "Hex.h"
#include "IoBuffer.h"
#include "LogCapture.h"
#include "PhoneTls.h"
#include "SslWrapper.h"
#include "TestCerts.h"

namespace {

constexpr PassThroughTlsWrapper::RecordForm kXor = PassThroughTlsWrapper::kXorRecords;

std::shared_ptr<IoBuffer> bufferOf(const std::string& bytes) {
    auto buffer = std::make_shared<IoBuffer>(static_cast<unsigned int>(bytes.size()));
    if (!bytes.empty()) memcpy(buffer->data, bytes.data(), bytes.size());
    return buffer;
}

// Lays out channel, flags and a two-byte payload length, high byte first. The first fragment also
// carries a four-byte total, which the payload length does not count; for other frames the total
// argument is ignored. A total of 36000 is written as 00 00 8C A0.
std::string frameBytes(uint8_t channel, uint8_t flags, const std::string& payload,
                       uint32_t total = 0) {
    std::string f;
    f.push_back(static_cast<char>(channel));
    f.push_back(static_cast<char>(flags));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
    // The low two bits give the place in the message: 1 first, 0 middle, 2 last, 3 complete. Bits
    // 4 (channel control) and 8 (encrypted) have to be masked off, so 09 still counts as a first
    // fragment.
    if ((flags & 3) == 1) {
        for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(total >> shift));
    }
    return f + payload;
}

// An encrypted frame whose payload is one pass-through record of `plain`.
std::string sealedFrame(uint8_t channel, uint8_t flags, const std::string& plain,
                        uint32_t total = 0) {
    return frameBytes(channel, flags | 0x08, PassThroughTlsWrapper::seal(kXor, plain), total);
}

// `manager` routing to `router`, authenticated through `ssl`, with channel 3 registered.
void openEncrypted(ChannelManager* manager, MessageRouter* router, ISslWrapper* ssl) {
    ASSERT_TRUE(manager->init(router));
    manager->setSslWrapper(ssl);
    ASSERT_EQ(0, manager->registerChannel(3, 0));
}

// Bytes that the messages being joined on the registered channels hold.
uint64_t heldByChannels(ChannelManager* manager) {
    uint64_t held = 0;
    for (int id = 0; id < 256; ++id) {
        std::shared_ptr<Channel> channel = manager->getChannel(static_cast<uint8_t>(id));
        if (channel) held += channel->incoming().held;
    }
    return held;
}

// The reassembly budget counts what the channels hold, and nothing once they are closed.
void expectBudgetFollowsChannels(ChannelManager* manager) {
    EXPECT_EQ(heldByChannels(manager), manager->reassemblyBytesHeld());
    for (int id = 0; id < 256; ++id) manager->unregisterChannel(static_cast<uint8_t>(id));
    EXPECT_EQ(0u, manager->reassemblyBytesHeld());
}

class ChannelManagerTest : public ::testing::Test {
protected:
    // Channel 0 is registered for every test because the framing error notice and the end marker
    // of a flush travel on it.
    void SetUp() override {
        ASSERT_TRUE(manager.init(&router));
        ASSERT_EQ(0, manager.registerChannel(0, -128));
    }

    int feed(const std::string& bytes) { return manager.queueIncoming(bufferOf(bytes)); }
    int feedHex(const char* hex) { return feed(fromHex(hex)); }

    int send(int channel, const std::string& bytes, bool encrypted = false, bool control = false) {
        std::string copy = bytes;
        return manager.queueOutgoing(channel, control, &copy[0],
                                     static_cast<unsigned int>(copy.size()), encrypted);
    }

    bool anyOutgoing() {
        // The counter is an int because a uint8_t would wrap before reaching 256 and loop forever.
        for (int id = 0; id < 256; ++id) {
            std::shared_ptr<Channel> channel = manager.getChannel(static_cast<uint8_t>(id));
            if (channel && channel->hasOutgoing()) return true;
        }
        return false;
    }

    // One getEncodedFrame call; a call that would block is released by stopping the manager.
    bool nextFrame(std::string* wire) {
        IoBuffer out;
        std::future<bool> got =
            std::async(std::launch::async, [&] { return manager.getEncodedFrame(&out); });
        if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "getEncodedFrame blocked";
            manager.prepareShutdown();
            got.get();
            return false;
        }
        if (!got.get()) return false;
        *wire = std::string(reinterpret_cast<const char*>(out.begin()), out.size());
        return true;
    }

    // Everything the writer gets while frames are queued, as wire bytes.
    std::vector<std::string> drain() {
        // Asks anyOutgoing() before each fetch, because fetching from empty queues blocks. A frame
        // dropped by the manager is simply absent from the result, so callers check the count.
        std::vector<std::string> frames;
        std::string wire;
        while (anyOutgoing() && nextFrame(&wire)) frames.push_back(wire);
        return frames;
    }

    // Takes the notice out of the manager, so it works once per manager. The errors are compared
    // before the extra frame at the end is fed.
    void expectFramingError() {
        EXPECT_TRUE(log.contains("Sending Framing Error notification!"));
        EXPECT_EQ(std::vector<int>{-251}, router.errors());
        IoBuffer notice;
        ASSERT_TRUE(manager.takeFinalFrame(&notice));
        // Channel 0, a complete unencrypted frame, two bytes of payload: FF FF.
        EXPECT_EQ("00 03 00 02 FF FF", toHex(notice.begin(), notice.size()));
        EXPECT_FALSE(manager.takeFinalFrame(&notice));
        // Stopped: every further frame is refused.
        EXPECT_EQ(-251, feedHex("00 03 00 02 00 01"));
    }

    // Log and router are declared before the manager, so they still exist while it is being
    // destroyed.
    LogCapture log;
    RecordingRouter router;
    ChannelManager manager;
};

// ---------------------------------------------------------------------------
// Outgoing side.

struct WireCase {
    unsigned int length;
    std::vector<const char*> headers;  // Hex of each frame's header, in order.
    // Payload sizes without the headers, one for each entry in headers.
    std::vector<unsigned int> payloads;
};

TEST_F(ChannelManagerTest, FragmentsOnTheWire) {
    // 3F 00 is 16128, the largest payload of one frame. One byte more splits the message into
    // 16128 + 1 with the total 3F 01; 36000 is 16128 + 16128 + 3744, where 3744 is 0E A0.
    const WireCase cases[] = {
        {16128, {"00 03 3F 00"}, {16128}},
        {16129, {"00 01 3F 00 00 00 3F 01", "00 02 00 01"}, {16128, 1}},
        {36000, {"00 01 3F 00 00 00 8C A0", "00 00 3F 00", "00 02 0E A0"}, {16128, 16128, 3744}},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.length);
        std::string message(c.length, '\0');
        // 16128 is not a multiple of 253, so the fragments start at different values (0, 189, 125)
        // and a swapped or repeated one is noticed.
        for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i % 253);
        ASSERT_EQ(0, send(0, message));
        std::vector<std::string> frames = drain();
        ASSERT_EQ(c.headers.size(), frames.size());
        std::string joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            // Only the first frame of a split message carries the four bytes of total; a message
            // that fits one frame has the short header.
            const size_t headerSize = i == 0 && frames.size() > 1 ? 8 : 4;
            EXPECT_EQ(c.headers[i], toHex(frames[i].data(), headerSize));
            EXPECT_EQ(c.payloads[i], frames[i].size() - headerSize);
            joined += frames[i].substr(headerSize);
        }
        EXPECT_EQ(message, joined);
    }
}

TEST_F(ChannelManagerTest, EmptyMessageQueuesNothing) {
    // A null pointer is accepted together with length 0. The call succeeds without putting an
    // empty frame on the wire.
    EXPECT_EQ(0, manager.queueOutgoingUnencrypted(0, false, nullptr, 0));
    EXPECT_FALSE(anyOutgoing());
}

TEST_F(ChannelManagerTest, ChannelsAreServedRoundRobin) {
    ASSERT_EQ(0, manager.registerChannel(2, 0));
    ASSERT_EQ(0, manager.registerChannel(5, 10));
    // A fragmented message on 5 does not hold the others back.
    send(0, "a1");
    send(0, "a2");
    send(0, "a3");
    send(2, "b1");
    send(5, std::string(16129, 'c'));
    // One frame is taken per channel and turn: 0, 2, 5, then 0 and 5 as channel 2 is empty, then
    // 0. The 16129 bytes on channel 5 make two frames, which lets a3 wait for just one of them at
    // a time.
    std::vector<std::string> frames = drain();
    ASSERT_EQ(6u, frames.size());
    std::string order;
    for (const std::string& f : frames) order += std::to_string(static_cast<uint8_t>(f[0]));
    EXPECT_EQ("025050", order);
    EXPECT_EQ("00 03 00 02 61 31", toHex(frames[0]));
    EXPECT_EQ("00 03 00 02 61 32", toHex(frames[3]));
    EXPECT_EQ("00 03 00 02 61 33", toHex(frames[5]));
}

TEST_F(ChannelManagerTest, RegistrationAndSendErrors) {
    EXPECT_EQ(-5, manager.registerChannel(0, 0));
    EXPECT_EQ(-5, manager.unregisterChannel(7));
    EXPECT_EQ(-5, send(7, "xx"));
    EXPECT_EQ(-5, send(-1, "xx"));
    // Cut down to eight bits, 256 would become channel 0, which is registered, and the send would
    // succeed.
    EXPECT_EQ(-5, send(256, "xx"));
    ASSERT_EQ(0, manager.registerChannel(7, 127));
    EXPECT_EQ(0, send(7, "xx"));
    EXPECT_EQ(0, manager.unregisterChannel(7));
    // Unregistering also takes away the frame queued just before, as the last check shows.
    EXPECT_EQ(-5, send(7, "xx"));
    EXPECT_FALSE(anyOutgoing());
}

TEST_F(ChannelManagerTest, GracefulFlushDrainsEveryChannelBeforeTheMarker) {
    ASSERT_EQ(0, manager.registerChannel(3, 0));
    send(0, "c0");
    send(3, "x1");
    send(3, "x2");
    send(3, "x3");
    // True means that the end marker was queued on channel 0.
    EXPECT_TRUE(manager.flushOutgoing());
    // Dropping a message while stopping is not an error to the sender, who still gets 0.
    EXPECT_EQ(0, send(0, "late"));
    EXPECT_TRUE(log.contains("Outgoing queue is stopping, dropping message"));

    std::string wire;
    ASSERT_TRUE(nextFrame(&wire));
    EXPECT_EQ("00 03 00 02 63 30", toHex(wire));
    ASSERT_TRUE(nextFrame(&wire));
    EXPECT_EQ("03 03 00 02 78 31", toHex(wire));
    // Everything queued before the flush goes out before the marker ends the writer.
    ASSERT_TRUE(nextFrame(&wire));
    EXPECT_EQ("03 03 00 02 78 32", toHex(wire));
    ASSERT_TRUE(nextFrame(&wire));
    EXPECT_EQ("03 03 00 02 78 33", toHex(wire));
    // The marker makes the call return false rather than block on the empty queues.
    EXPECT_FALSE(nextFrame(&wire));
    EXPECT_TRUE(log.contains("End of controller queue reached."));
}

// A second stop request queues a second marker; the writer still ends (markers alone do
// not hold it back).
TEST_F(ChannelManagerTest, TwoStopMarkersStillEndTheWriter) {
    ASSERT_EQ(0, manager.registerChannel(3, 0));
    send(3, "x1");
    manager.flushControllerChannelQueue();
    EXPECT_TRUE(manager.flushOutgoing());

    std::string wire;
    ASSERT_TRUE(nextFrame(&wire));
    EXPECT_EQ("03 03 00 02 78 31", toHex(wire));
    EXPECT_FALSE(nextFrame(&wire));
    EXPECT_TRUE(log.contains("End of controller queue reached."));
}

TEST_F(ChannelManagerTest, FlushWithoutControlChannelHasNoMarker) {
    ASSERT_EQ(0, manager.unregisterChannel(0));
    // The marker needs channel 0. Without it the result is false, but sending is stopped all the
    // same and the later message is dropped with result 0.
    EXPECT_FALSE(manager.flushOutgoing());
    ASSERT_EQ(0, manager.registerChannel(1, 0));
    EXPECT_EQ(0, send(1, "dropped"));
    EXPECT_FALSE(anyOutgoing());
}

TEST_F(ChannelManagerTest, StoppedManagerHandsOutNothing) {
    send(0, "queued");
    // Unlike a flush, this does not let queued frames out first.
    manager.prepareShutdown();
    std::string wire;
    EXPECT_FALSE(nextFrame(&wire));
}

TEST_F(ChannelManagerTest, EncryptedMessagesAreRefusedBeforeAuthentication) {
    ASSERT_EQ(0, manager.registerChannel(4, 0));
    EXPECT_EQ(vesk::STATUS_AUTHENTICATION_FAILURE, send(4, "secret", true));
    EXPECT_EQ(0, send(4, std::string("\x00\xFF", 2), true));
    EXPECT_EQ(0, send(4, "\x0F\xFF", true));
    EXPECT_EQ(vesk::STATUS_AUTHENTICATION_FAILURE, send(4, "secret", true, true));
    EXPECT_EQ(vesk::STATUS_AUTHENTICATION_FAILURE, send(4, std::string("\x00\xFF", 2), true, true));
    EXPECT_EQ(0, send(4, "plain"));
    std::vector<std::string> frames = drain();
    ASSERT_EQ(3u, frames.size());
    // The bare error replies keep their flag; nothing else flagged encrypted is queued.
    EXPECT_EQ("04 0B 00 02 00 FF", toHex(frames[0]));
    EXPECT_EQ("04 0B 00 02 0F FF", toHex(frames[1]));
    EXPECT_EQ("04 03 00 05 70 6C 61 69 6E", toHex(frames[2]));
    EXPECT_EQ(3u, log.count("Refusing encrypted message on channel 4 before authentication"));
    EXPECT_TRUE(router.errors().empty());
}

TEST_F(ChannelManagerTest, EncryptedFramesAfterAuthentication) {
    PassThroughTlsWrapper ssl{kXor};
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(4, 0));
    const std::string message(20000, 'e');
    send(4, message, true);
    send(0, "plain");
    std::vector<std::string> frames = drain();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ("00 03 00 05 70 6C 61 69 6E", toHex(frames[0]));
    // FIRST: ciphertext length 16128 + 29, total still the plaintext length.
    EXPECT_EQ("04 09 3F 1D 00 00 4E 20", toHex(frames[1].data(), 8));
    EXPECT_EQ("04 0A 0F 3D", toHex(frames[2].data(), 4));
    EXPECT_EQ(message, PassThroughTlsWrapper::open(kXor, frames[1].substr(8)) +
                           PassThroughTlsWrapper::open(kXor, frames[2].substr(4)));
}

TEST_F(ChannelManagerTest, OversizeTlsOutputIsAnEncodingFailure) {
    PassThroughTlsWrapper ssl{kXor};
    ssl.encryptedSizeOverride = 65536;
    manager.setSslWrapper(&ssl);
    send(0, "big", true);
    send(0, "next");
    std::vector<std::string> frames = drain();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("00 03 00 04 6E 65 78 74", toHex(frames[0]));
    EXPECT_TRUE(log.contains("TLS output of 65536 bytes does not fit one frame"));
    EXPECT_TRUE(log.contains("unrecoverable error, framing error!"));
    EXPECT_EQ(std::vector<int>{-251}, router.errors());
    EXPECT_EQ(0u, ssl.pendingCiphertext());
}

TEST_F(ChannelManagerTest, FailedEncryptionDropsTheFrame) {
    PassThroughTlsWrapper ssl{kXor};
    ssl.failEncryptEnqueue = true;
    manager.setSslWrapper(&ssl);
    send(0, "one", true);
    send(0, "two");
    std::vector<std::string> frames = drain();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("00 03 00 03 74 77 6F", toHex(frames[0]));
    EXPECT_EQ(std::vector<int>{-251}, router.errors());
}

TEST_F(ChannelManagerTest, ConcurrentSendersNeverInterleaveFragments) {
    // Several threads send fragmented messages on one channel while the writer
    // runs; on the wire each message's fragments must stay together.
    ASSERT_EQ(0, manager.registerChannel(6, 0));
    constexpr int kSenders = 6;
    constexpr int kMessages = 100;
    constexpr int kFramesPerMessage = 3;
    constexpr unsigned int kLength = 2 * 16128 + 10;  // FIRST, CONTINUATION, LAST.
    // 6 senders * 100 messages * 3 frames = 1800, which is how the writer knows when to finish.
    constexpr int kFrames = kSenders * kMessages * kFramesPerMessage;
    // Touched by the writer thread until it is joined and by the test afterwards, so it needs no
    // lock.
    std::vector<std::string> wire;
    std::thread writer([&] {
        IoBuffer out;
        for (int i = 0; i < kFrames; ++i) {
            if (!manager.getEncodedFrame(&out)) break;
            wire.emplace_back(reinterpret_cast<const char*>(out.begin()), out.size());
        }
    });
    std::atomic<int> ready{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            const std::string message(kLength, static_cast<char>('A' + t));
            // A starting gate: no sender goes on before the others have started, so that their
            // sends really overlap.
            ready.fetch_add(1);
            while (ready.load() < kSenders) std::this_thread::yield();
            for (int i = 0; i < kMessages; ++i) send(6, message);
        });
    }
    for (std::thread& t : senders) t.join();
    writer.join();
    ASSERT_EQ(static_cast<size_t>(kFrames), wire.size());
    // Steps message by message: flags 1, 0 and 2 must follow each other, and the first payload
    // byte, at offset 8 in the first frame and 4 in the others, must be the same sender's letter.
    for (size_t i = 0; i < wire.size(); i += kFramesPerMessage) {
        SCOPED_TRACE(i);
        ASSERT_EQ(1, wire[i][1]);
        ASSERT_EQ(0, wire[i + 1][1]);
        ASSERT_EQ(2, wire[i + 2][1]);
        ASSERT_EQ(wire[i][8], wire[i + 1][4]);
        ASSERT_EQ(wire[i][8], wire[i + 2][4]);
    }
}

// ---------------------------------------------------------------------------
// Incoming side.

TEST_F(ChannelManagerTest, UnfragmentedMessageIsHandedOnInItsOwnBuffer) {
    // A value that is neither success nor the framing error -251, so the returned status can be
    // traced to the router.
    router.messageResult = -4;
    std::shared_ptr<IoBuffer> bytes = bufferOf(fromHex("00 03 00 03 00 05 AA"));
    EXPECT_EQ(-4, manager.queueIncoming(bytes));  // The router's status, no framing error.
    ASSERT_EQ(1u, router.messages().size());
    EXPECT_EQ(0, router.messages()[0].channel);
    EXPECT_EQ("00 05 AA", toHex(router.messages()[0].bytes));
    EXPECT_EQ(4u, bytes->start);  // The received buffer itself became the message.
    // The window moved from 0..7 to 4..7: the header is skipped, not copied away.
    EXPECT_EQ(7u, bytes->end);
    EXPECT_TRUE(router.errors().empty());
}

TEST_F(ChannelManagerTest, FragmentsAreJoined) {
    std::string message(36000, '\0');
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i % 249);
    EXPECT_EQ(0, feed(frameBytes(0, 0x01, message.substr(0, 16128), 36000)));
    EXPECT_EQ(0, feed(frameBytes(0, 0x00, message.substr(16128, 16128))));
    // Nothing is passed on before the last fragment, although 32256 of the 36000 bytes are there.
    EXPECT_TRUE(router.messages().empty());
    EXPECT_EQ(0, feed(frameBytes(0, 0x02, message.substr(32256))));
    ASSERT_EQ(1u, router.messages().size());
    EXPECT_EQ(message, router.messages()[0].bytes);
    // The channel is free for the next message.
    EXPECT_EQ(0, feedHex("00 03 00 02 00 01"));
    EXPECT_EQ(2u, router.messages().size());
}

TEST_F(ChannelManagerTest, EncryptedFragmentsAreDecryptedAndJoined) {
    PassThroughTlsWrapper ssl{kXor};
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(8, 0));
    const std::string message(20000, 'z');
    EXPECT_EQ(0, feed(sealedFrame(8, 0x01, message.substr(0, 16128), 20000)));
    EXPECT_EQ(0, feed(sealedFrame(8, 0x02, message.substr(16128))));
    ASSERT_EQ(1u, router.messages().size());
    EXPECT_EQ(8, router.messages()[0].channel);
    EXPECT_EQ(message, router.messages()[0].bytes);
}

// Keeps the capacity of the buffer each message arrives in.
class CapacityRouter : public RecordingRouter {
public:
    int routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) override {
        capacities.push_back(message->capacity);
        return RecordingRouter::routeMessage(channel, message);
    }
    std::vector<uint32_t> capacities;  // Reader thread only (the test's).
};

// Every fragment is decrypted straight into the message, also one whose ciphertext is
// longer than the room left: the message is in one buffer of its total length.
TEST(ChannelManagerJoinTest, EncryptedFragmentsDecryptedWhereTheyAreJoined) {
    const unsigned int overhead = 2 + kXor.padding;  // Per record.
    struct Case {
        const char* name;
        uint32_t total;
        std::vector<std::string> fragments;  // Plaintext of each frame, one record each.
    };
    const Case cases[] = {
        {"all but the last in place",
         100,
         {std::string(40, 'a'), std::string(30, 'b'), std::string(30, 'c')}},
        {"first larger than the total as ciphertext", 10, {"abcde", "fghij"}},
        {"continuation filling the buffer exactly",
         200,
         {std::string(50, 'a'), std::string(150 - overhead, 'b'), std::string(overhead, 'c')}},
        {"records without data in between",
         300,
         {std::string(100, 'a'), "", std::string(100, 'b'), "", std::string(100, 'c')}},
        {"a first fragment without data starts the message",
         60,
         {"", std::string(30, 'x'), std::string(30, 'y')}},
        {"a last fragment without data completes the message",
         60,
         {std::string(30, 'x'), std::string(30, 'y'), ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CapacityRouter router;
        ChannelManager manager;
        PassThroughTlsWrapper ssl(kXor);
        ASSERT_NO_FATAL_FAILURE(openEncrypted(&manager, &router, &ssl));
        std::string expected;
        for (size_t i = 0; i < c.fragments.size(); ++i) {
            const uint8_t kind = i == 0 ? 0x01 : (i + 1 == c.fragments.size() ? 0x02 : 0x00);
            ASSERT_EQ(0, manager.queueIncoming(
                             bufferOf(sealedFrame(3, kind, c.fragments[i], i == 0 ? c.total : 0))))
                << "fragment " << i;
            expected += c.fragments[i];
        }
        EXPECT_TRUE(router.errors().empty());
        ASSERT_EQ(1u, router.messages().size());
        EXPECT_EQ(expected, router.messages()[0].bytes);
        EXPECT_EQ(c.total, router.capacities[0]);
        EXPECT_EQ(0u, manager.reassemblyBytesHeld());
    }

    // Failures there end the link as they do in the frame's own buffer.
    LogCapture log;
    RecordingRouter router;
    ChannelManager manager;
    PassThroughTlsWrapper ssl(kXor);
    ASSERT_NO_FATAL_FAILURE(openEncrypted(&manager, &router, &ssl));
    ASSERT_EQ(0, manager.queueIncoming(bufferOf(sealedFrame(3, 0x01, "ab", 1000))));
    ssl.failDecryptDequeue = true;
    EXPECT_EQ(-251, manager.queueIncoming(bufferOf(sealedFrame(3, 0x00, "cd"))));
    EXPECT_EQ(1u, log.count("Failed to dequeue from decryption pipeline!"));
    EXPECT_EQ(std::vector<int>{-251}, router.errors());
    EXPECT_TRUE(router.messages().empty());
}

// A record split over two frames so that the second holds exactly its plaintext's length:
// taken alike unfragmented (the first frame, without data, consumed) and fragmented (the
// first fragment, without data, starting the message).
TEST(ChannelManagerJoinTest, PlaintextFillingItsFrameExactlyIsTakenOnBothPaths) {
    const std::string plain(100, 'f');
    const std::string record = PassThroughTlsWrapper::seal(kXor, plain);
    const std::string head = record.substr(0, record.size() - plain.size());
    const std::string tail = record.substr(head.size());
    struct Case {
        const char* name;
        uint8_t headKind, tailKind;
    };
    const Case cases[] = {{"unfragmented", 0x03, 0x03}, {"fragmented", 0x01, 0x02}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CapacityRouter router;
        ChannelManager manager;
        PassThroughTlsWrapper ssl(kXor);
        ASSERT_NO_FATAL_FAILURE(openEncrypted(&manager, &router, &ssl));
        const uint32_t total = c.headKind == 0x01 ? 100 : 0;
        ASSERT_EQ(0,
                  manager.queueIncoming(bufferOf(frameBytes(3, c.headKind | 0x08, head, total))));
        ASSERT_EQ(0, manager.queueIncoming(bufferOf(frameBytes(3, c.tailKind | 0x08, tail))));
        EXPECT_TRUE(router.errors().empty());
        ASSERT_EQ(1u, router.messages().size());
        EXPECT_EQ(plain, router.messages()[0].bytes);
        EXPECT_FALSE(log.contains("Somehow, the decrypted data is larger than the ciphertext!"));
        EXPECT_EQ(0u, manager.reassemblyBytesHeld());
    }
}

// Messages past the first step: the buffer grows once full, and a fragment that fills it
// goes on in the grown one. Plain (channel 0 before authentication) and encrypted, every
// byte where it belongs; what is held follows the joined bytes, not the announced total;
// totals that lie fail with the exact count received.
TEST(ChannelManagerJoinTest, GrowthKeepsEveryByteAndFollowsThePlaintext) {
    const uint32_t step = FRAME_REASSEMBLY_STEP;
    struct Case {
        const char* name;
        uint32_t total;
        std::vector<uint32_t> fragments;  // Plaintext bytes of each frame.
        const char* error;                // Expected log line of the refused last frame, or "".
    };
    const std::vector<uint32_t> fiveFull(5, FRAME_MAX_FRAGMENT_SIZE);
    const Case cases[] = {
        {"full fragments, the fifth split by the growth", 5 * FRAME_MAX_FRAGMENT_SIZE, fiveFull,
         ""},
        {"first step filled exactly, then one byte", step + 1, {16384, 16384, 16384, 16384, 1}, ""},
        {"awkward sizes across the step",
         3 * 33333,
         {7001, 16128, 1, 9999, 16128, 16128, 12345, 66, 16128, 3 * 33333 - 93924},
         ""},
        {"total lying low inside a split fragment", step + 4000, fiveFull,
         "Framing error: expected FRAG_FIRST->message_size=69536, received=80640"},
        {"total lying high", 1u << 24, fiveFull,
         "Framing error: expected FRAG_FIRST->message_size=16777216, received=80640"},
    };
    for (const PassThroughTlsWrapper::RecordForm* form :
         {static_cast<const PassThroughTlsWrapper::RecordForm*>(nullptr), &kXor}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (form ? ", encrypted" : ", plain"));
            LogCapture log;
            CapacityRouter router;
            ChannelManager manager;
            PassThroughTlsWrapper ssl(kXor);
            ASSERT_TRUE(manager.init(&router));
            const uint8_t channel = form ? 3 : 0;
            if (form) manager.setSslWrapper(&ssl);
            ASSERT_EQ(0, manager.registerChannel(channel, 0));
            std::string message;
            for (size_t i = 0; i < c.fragments.size(); ++i) {
                std::string part(c.fragments[i], '\0');
                for (char& b : part)
                    b = static_cast<char>((message.size() + (&b - &part[0])) % 251);
                const uint8_t kind = i == 0 ? 0x01 : (i + 1 == c.fragments.size() ? 0x02 : 0x00);
                const uint32_t total = i == 0 ? c.total : 0;
                const std::string wire = form ? sealedFrame(channel, kind, part, total)
                                              : frameBytes(channel, kind, part, total);
                message += part;
                const int result = manager.queueIncoming(bufferOf(wire));
                EXPECT_EQ(heldByChannels(&manager), manager.reassemblyBytesHeld())
                    << "fragment " << i;
                if (c.error[0] != '\0' && (message.size() > c.total || kind == 0x02)) {
                    EXPECT_EQ(-251, result) << "fragment " << i;
                    EXPECT_TRUE(log.contains(c.error)) << c.error;
                    EXPECT_EQ(0u, manager.reassemblyBytesHeld());
                    break;
                }
                ASSERT_EQ(0, result) << "fragment " << i;
                if (kind == 0x02) break;
                const uint64_t held = manager.reassemblyBytesHeld();
                EXPECT_LE(held,
                          std::max<uint64_t>(std::min(c.total, step),
                                             uint64_t{FRAME_REASSEMBLY_GROWTH} * message.size()))
                    << "fragment " << i;
                EXPECT_LE(held, c.total);
            }
            if (c.error[0] != '\0') {
                EXPECT_TRUE(router.messages().empty());
                EXPECT_EQ(std::vector<int>{-251}, router.errors());
                expectBudgetFollowsChannels(&manager);
                continue;
            }
            EXPECT_TRUE(router.errors().empty());
            ASSERT_EQ(1u, router.messages().size());
            EXPECT_TRUE(message == router.messages()[0].bytes);
            EXPECT_EQ(c.total, router.capacities[0]);
            EXPECT_EQ(0u, manager.reassemblyBytesHeld());
            expectBudgetFollowsChannels(&manager);
        }
    }
}

// The growth in figures: a 4 MiB message in 16 KiB fragments holds 64 KiB until the fifth
// fragment, then all of its 4 MiB, in two buffers with one move; every byte arrives. A
// message cut off half-way gives back all it held when its channel closes.
TEST(ChannelManagerJoinTest, FourMiBGrowOnceFromSixtyFourKiB) {
    const uint32_t total = 4 * 1024 * 1024;
    const uint32_t fragment = 16 * 1024;
    LogCapture log;
    CapacityRouter router;
    ChannelManager manager;
    ASSERT_TRUE(manager.init(&router));
    ASSERT_EQ(0, manager.registerChannel(0, 0));
    std::string message(total, '\0');
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 13 % 251);
    std::vector<uint64_t> held;                      // Each distinct figure, in order.
    std::vector<std::shared_ptr<IoBuffer>> buffers;  // Each distinct buffer, kept apart.
    for (uint32_t at = 0; at < total; at += fragment) {
        const uint8_t kind = at == 0 ? 0x01 : (at + fragment == total ? 0x02 : 0x00);
        ASSERT_EQ(0, manager.queueIncoming(bufferOf(
                         frameBytes(0, kind, message.substr(at, fragment), at == 0 ? total : 0))))
            << "at " << at;
        if (kind == 0x02) break;
        if (held.empty() || held.back() != manager.reassemblyBytesHeld()) {
            held.push_back(manager.reassemblyBytesHeld());
        }
        std::shared_ptr<IoBuffer> buffer = manager.getChannel(0)->incoming().buffer;
        if (buffers.empty() || buffers.back() != buffer) buffers.push_back(buffer);
        if (at + fragment == 4 * fragment) {
            EXPECT_EQ(64u * 1024, manager.reassemblyBytesHeld());
        }
    }
    EXPECT_EQ((std::vector<uint64_t>{64 * 1024, 4 * 1024 * 1024}), held);
    EXPECT_EQ(2u, buffers.size());
    ASSERT_EQ(1u, router.messages().size());
    EXPECT_TRUE(message == router.messages()[0].bytes);
    EXPECT_EQ(total, router.capacities[0]);
    EXPECT_EQ(0u, manager.reassemblyBytesHeld());

    for (uint32_t at = 0; at < total / 2; at += fragment) {
        ASSERT_EQ(
            0, manager.queueIncoming(bufferOf(frameBytes(
                   0, at == 0 ? 0x01 : 0x00, message.substr(at, fragment), at == 0 ? total : 0))));
    }
    EXPECT_EQ(4u * 1024 * 1024, manager.reassemblyBytesHeld());
    expectBudgetFollowsChannels(&manager);
}

// The same through real TLS records (both versions), where a fragment's plaintext is read
// in pieces from the TLS object once the room behind the joined bytes is used up: messages
// across the growth, fragments of several records, and records split over frames.
class ChannelManagerTlsTest : public testing::TestWithParam<testphone::PhoneTls::Version> {
protected:
    void SetUp() override {
        const TestCertSet& certs = testCerts();
        ASSERT_TRUE(client->init(certs.rootCertPem, certs.headUnit.certPem, certs.headUnit.keyPem));
        ASSERT_TRUE(
            phone.init(GetParam(), certs.phone.certPem, certs.phone.keyPem, certs.rootCertPem))
            << phone.lastError();
        auto out = std::make_unique<IoBuffer>();
        int result = client->handshake(nullptr, 0, out.get());
        for (int step = 0; step < 10 && result < 0 && out->size() > 2; ++step) {
            ASSERT_TRUE(phone.feed(out->begin() + 2, out->size() - 2));
            phone.handshake();
            const std::string reply = phone.drain();
            out = std::make_unique<IoBuffer>();
            result =
                client->handshake(reply.data(), static_cast<unsigned int>(reply.size()), out.get());
        }
        ASSERT_EQ(1, result);
        if (out->size() > 2) {
            ASSERT_TRUE(phone.feed(out->begin() + 2, out->size() - 2));
            phone.handshake();
        }
        ASSERT_TRUE(manager.init(&router));
        ASSERT_EQ(0, manager.registerChannel(3, 0));
        manager.setSslWrapper(client.get());
        // TLS 1.3 session tickets: a frame of records without data.
        const std::string tickets = phone.drain();
        if (!tickets.empty()) {
            ASSERT_EQ(0, manager.queueIncoming(bufferOf(frameBytes(3, 0x08 | 0x03, tickets))));
        }
    }

    LogCapture log;
    std::unique_ptr<SslWrapper> client{new SslWrapper};  // On the heap, as for TSan.
    testphone::PhoneTls phone;
    CapacityRouter router;
    ChannelManager manager;
};

TEST_P(ChannelManagerTlsTest, MessagesJoinExactlyAcrossTheGrowth) {
    struct Case {
        const char* name;
        uint32_t total;
        uint32_t fragment;  // Plaintext bytes of each fragment but the last.
        int records;        // Records per fragment.
        size_t shift;       // Frame ends moved this far into the next fragment's records.
    };
    const Case cases[] = {
        {"16129 bytes", 16129, FRAME_MAX_FRAGMENT_SIZE, 1, 0},
        {"five full fragments", 5 * FRAME_MAX_FRAGMENT_SIZE, FRAME_MAX_FRAGMENT_SIZE, 1, 0},
        {"1 MiB", 1u << 20, FRAME_MAX_FRAGMENT_SIZE, 1, 0},
        {"the first step and one byte", FRAME_REASSEMBLY_STEP + 1, 8192, 2, 0},
        {"three records a fragment, odd sizes", 300001, 9001, 3, 0},
        // Less than two records' overhead: no frame's plaintext outgrows its ciphertext.
        {"records split over frames", 200003, 12000, 2, 40},
    };
    size_t messages = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message(c.total, '\0');
        for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 % 253);
        // The ciphertext of each fragment, then its frame ends moved by `shift` (not the
        // first's, whose frame must decrypt to something to start the message).
        std::vector<std::string> cipher;
        for (uint32_t at = 0; at < c.total; at += c.fragment) {
            const uint32_t length = std::min(c.fragment, c.total - at);
            for (int r = 0; r < c.records; ++r) {
                const uint32_t from = at + length * r / c.records;
                const uint32_t to = at + length * (r + 1) / c.records;
                if (to > from) {
                    ASSERT_TRUE(phone.write(message.substr(from, to - from)));
                }
            }
            cipher.push_back(phone.drain());
        }
        for (size_t f = 1; c.shift > 0 && f + 1 < cipher.size(); ++f) {
            cipher[f] += cipher[f + 1].substr(0, c.shift);
            cipher[f + 1].erase(0, c.shift);
        }
        for (size_t f = 0; f < cipher.size(); ++f) {
            const uint8_t kind = f == 0 ? 0x01 : (f + 1 == cipher.size() ? 0x02 : 0x00);
            ASSERT_EQ(0, manager.queueIncoming(
                             bufferOf(frameBytes(3, kind | 0x08, cipher[f], f == 0 ? c.total : 0))))
                << "frame " << f;
        }
        EXPECT_TRUE(router.errors().empty());
        ++messages;
        ASSERT_EQ(messages, router.messages().size());
        EXPECT_TRUE(message == router.messages().back().bytes);
        EXPECT_EQ(c.total, router.capacities.back());
        EXPECT_EQ(0u, manager.reassemblyBytesHeld());
    }
}

// Records split over the frames of a message so that the first fragment (and a continuation)
// completes no record, or the last holds exactly its plaintext's length: joined byte for
// byte, the first fragment starting the message with no plaintext of its own.
TEST_P(ChannelManagerTlsTest, RecordsSplitOverFragmentsJoinExactly) {
    struct Cut {
        size_t record;  // A frame ends inside this record's ciphertext...
        long at;        // ...this many bytes into it (from its end when negative).
    };
    struct Case {
        const char* name;
        std::vector<uint32_t> records;  // Plaintext bytes of each record, in order.
        std::vector<Cut> cuts;          // Where each frame but the last ends.
    };
    const Case cases[] = {
        {"first and last, the first without a whole record", {5, 16000}, {{0, 20}}},
        {"first, continuation and last, the first two without a whole record",
         {5, 16000},
         {{0, 10}, {0, 20}}},
        {"first, continuation and last, each ending inside a record",
         {5, 9000, 9000},
         {{0, 20}, {2, 20}}},
        {"first and last, the last holding exactly the plaintext's length", {3000}, {{0, -3000}}},
        {"first, continuation and last, the last holding exactly the plaintext's length",
         {5, 3000},
         {{0, 20}, {1, -3000}}},
    };
    size_t messages = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        std::string stream;         // The records' ciphertext, back to back.
        std::vector<size_t> starts;  // Where each record begins in it, and its end.
        for (uint32_t length : c.records) {
            std::string part(length, '\0');
            for (size_t i = 0; i < part.size(); ++i) {
                part[i] = static_cast<char>((message.size() + i) * 11 % 251);
            }
            ASSERT_TRUE(phone.write(part));
            starts.push_back(stream.size());
            stream += phone.drain();
            message += part;
        }
        starts.push_back(stream.size());
        std::vector<size_t> ends;
        for (const Cut& cut : c.cuts) {
            ends.push_back(cut.at >= 0 ? starts[cut.record] + static_cast<size_t>(cut.at)
                                       : starts[cut.record + 1] - static_cast<size_t>(-cut.at));
        }
        ends.push_back(stream.size());
        size_t from = 0;
        for (size_t f = 0; f < ends.size(); ++f) {
            const uint8_t kind = f == 0 ? 0x01 : (f + 1 == ends.size() ? 0x02 : 0x00);
            const uint32_t total = f == 0 ? static_cast<uint32_t>(message.size()) : 0;
            ASSERT_EQ(0, manager.queueIncoming(bufferOf(
                             frameBytes(3, kind | 0x08, stream.substr(from, ends[f] - from), total))))
                << "frame " << f;
            from = ends[f];
        }
        EXPECT_TRUE(router.errors().empty());
        ++messages;
        ASSERT_EQ(messages, router.messages().size());
        EXPECT_TRUE(message == router.messages().back().bytes);
        EXPECT_EQ(message.size(), router.capacities.back());
        EXPECT_EQ(0u, manager.reassemblyBytesHeld());
    }

    // The exact fill in two unfragmented frames: the first consumed, the second the message.
    const std::string plain(3000, 'u');
    ASSERT_TRUE(phone.write(plain));
    const std::string record = phone.drain();
    const size_t head = record.size() - plain.size();
    ASSERT_EQ(0, manager.queueIncoming(bufferOf(frameBytes(3, 0x0B, record.substr(0, head)))));
    ASSERT_EQ(0, manager.queueIncoming(bufferOf(frameBytes(3, 0x0B, record.substr(head)))));
    EXPECT_TRUE(router.errors().empty());
    ASSERT_EQ(messages + 1, router.messages().size());
    EXPECT_EQ(plain, router.messages().back().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ChannelManagerTlsTest,
    testing::Values(testphone::PhoneTls::Version::Tls12, testphone::PhoneTls::Version::Tls13),
    [](const testing::TestParamInfo<testphone::PhoneTls::Version>& info) {
        return std::string(info.param == testphone::PhoneTls::Version::Tls12 ? "Tls12" : "Tls13");
    });

// Received buffers live exactly as long as something needs them: an unfragmented
// one while it is routed; a fragment's not at all, as its bytes are copied into the
// message being joined, which survives the frames of other channels.
TEST_F(ChannelManagerTest, ReceivedBuffersAreReleasedOnceHandedOn) {
    PassThroughTlsWrapper ssl{kXor};
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(8, 0));
    ASSERT_EQ(0, manager.registerChannel(9, 0));
    const std::string message(20000, 'q');
    std::weak_ptr<IoBuffer> first;
    {
        std::shared_ptr<IoBuffer> bytes =
            bufferOf(sealedFrame(8, 0x01, message.substr(0, 16128), 20000));
        first = bytes;
        EXPECT_EQ(0, manager.queueIncoming(bytes));
    }
    EXPECT_TRUE(first.expired());
    std::weak_ptr<IoBuffer> single;
    {
        std::shared_ptr<IoBuffer> bytes = bufferOf(sealedFrame(9, 0x03, "00 01"));
        single = bytes;
        EXPECT_EQ(0, manager.queueIncoming(bytes));
    }
    EXPECT_TRUE(single.expired());
    EXPECT_EQ(0, feed(sealedFrame(8, 0x02, message.substr(16128))));
    ASSERT_EQ(2u, router.messages().size());
    EXPECT_EQ(9, router.messages()[0].channel);
    EXPECT_EQ(message, router.messages()[1].bytes);
}

struct SequenceCase {
    const char* name;
    std::vector<const char*> frames;  // All but the last are accepted; the last is refused.
    const char* log;                  // Extra expected log line, "" for none.
};

TEST(ChannelManagerSequenceTest, FramingErrors) {
    const SequenceCase cases[] = {
        {"continuation first", {"00 00 00 01 AA"}, ""},
        {"last first", {"00 02 00 01 AA"}, ""},
        {"first after first", {"00 01 00 01 00 00 00 05 AA", "00 01 00 01 00 00 00 05 AA"}, ""},
        {"unfragmented after first", {"00 01 00 01 00 00 00 05 AA", "00 03 00 01 AA"}, ""},
        {"unregistered channel", {"09 03 00 02 00 01"}, ""},
        {"undecodable", {"00 03 00 05 AA"}, "Framing error: len=5 framelen=5"},
        {"total too small at join",
         {"00 01 00 02 00 00 00 05 AA BB", "00 02 00 01 CC"},
         "Framing error: expected FRAG_FIRST->message_size=5, received=3"},
        // Bounded as fragments arrive: fails at the continuation, before any LAST.
        {"running total over the announced one",
         {"00 01 00 02 00 00 00 03 AA BB", "00 00 00 02 CC DD"},
         "Framing error: expected FRAG_FIRST->message_size=3, received=4"},
        {"first longer than its total",
         {"00 01 00 03 00 00 00 02 AA BB CC"},
         "Framing error: expected FRAG_FIRST->message_size=2, received=3"},
        {"plain frame on another channel", {"03 03 00 02 00 01"}, ""},
        {"encrypted frame before authentication", {"00 0B 00 02 00 01"}, ""},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture caseLog;
        RecordingRouter caseRouter;
        ChannelManager m;
        ASSERT_TRUE(m.init(&caseRouter));
        m.registerChannel(0, -128);
        m.registerChannel(3, 0);
        for (size_t i = 0; i + 1 < c.frames.size(); ++i) {
            ASSERT_EQ(0, m.queueIncoming(bufferOf(fromHex(c.frames[i]))));
        }
        EXPECT_EQ(-251, m.queueIncoming(bufferOf(fromHex(c.frames.back()))));
        if (c.log[0] != '\0') {
            EXPECT_TRUE(caseLog.contains(c.log)) << c.log;
        }
        EXPECT_TRUE(caseLog.contains("Sending Framing Error notification!"));
        EXPECT_EQ(std::vector<int>{-251}, caseRouter.errors());
        EXPECT_TRUE(caseRouter.messages().empty());
        IoBuffer notice;
        ASSERT_TRUE(m.takeFinalFrame(&notice));
        EXPECT_EQ("00 03 00 02 FF FF", toHex(notice.begin(), notice.size()));
        EXPECT_EQ(-251, m.queueIncoming(bufferOf(fromHex("00 03 00 02 00 01"))));
        EXPECT_TRUE(caseRouter.messages().empty());
    }
}

TEST_F(ChannelManagerTest, WrongTotalReportsTheBytesReceived) {
    EXPECT_EQ(0, feed(frameBytes(0, 0x01, std::string(16128, 'q'), 25000)));
    EXPECT_EQ(-251, feed(frameBytes(0, 0x02, std::string(100, 'q'))));
    EXPECT_TRUE(
        log.contains("Framing error: expected FRAG_FIRST->message_size=25000, received=16228"));
    expectFramingError();
}

TEST_F(ChannelManagerTest, FragmentCountIsBounded) {
    // Small fragments within the total are joined up to the fragment limit...
    const unsigned int total = FRAME_MAX_FRAGMENTS_PER_MESSAGE * 2 + 10;
    EXPECT_EQ(0, feed(frameBytes(0, 0x01, "ab", total)));
    for (unsigned int i = 1; i < FRAME_MAX_FRAGMENTS_PER_MESSAGE; ++i) {
        ASSERT_EQ(0, feed(frameBytes(0, 0x00, "cd")));
    }
    // ...and the one past it ends the link instead of growing the queue.
    EXPECT_EQ(-251, feed(frameBytes(0, 0x00, "ef")));
    EXPECT_TRUE(log.contains("Framing error: more than 4096 fragments for message_size=8202"));
    EXPECT_TRUE(router.messages().empty());
    expectFramingError();
}

TEST_F(ChannelManagerTest, MessageOfManySmallFragmentsIsJoined) {
    const unsigned int count = FRAME_MAX_FRAGMENTS_PER_MESSAGE;
    EXPECT_EQ(0, feed(frameBytes(0, 0x01, "x", count)));
    // With the first and the last fragment these 4094 make exactly 4096, the largest number that
    // is accepted.
    for (unsigned int i = 1; i + 1 < count; ++i) ASSERT_EQ(0, feed(frameBytes(0, 0x00, "x")));
    EXPECT_EQ(0, feed(frameBytes(0, 0x02, "x")));
    ASSERT_EQ(1u, router.messages().size());
    EXPECT_EQ(std::string(count, 'x'), router.messages()[0].bytes);
}

// The padded-record peer: each fragment is a frame of TLS records padded far beyond the
// 3 bytes of plaintext they carry (4 KiB here; 16 KiB records held 192 MiB for 4096 such
// fragments before). What the link holds for the message is its plaintext, not the
// frames: every frame buffer goes at once, and the message buffer grows only as bytes
// arrive, whatever total the first fragment announces.
TEST_F(ChannelManagerTest, PaddedRecordsHoldOnlyTheirPlaintext) {
    PassThroughTlsWrapper ssl(PassThroughTlsWrapper::kXorRecords);
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(3, 0));
    std::string padding;  // Empty records, as padding.
    while (padding.size() < 4 * 1024)
        padding += PassThroughTlsWrapper::seal(PassThroughTlsWrapper::kXorRecords, "");
    const unsigned int count = 1024;
    const std::string plain = "abc";
    const uint32_t total = count * static_cast<uint32_t>(plain.size());
    size_t wireBytes = 0;
    for (unsigned int i = 0; i < count; ++i) {
        const uint8_t kind = i == 0 ? 0x01 : (i + 1 == count ? 0x02 : 0x00);
        auto bytes = bufferOf(frameBytes(
            3, kind | 0x08,
            PassThroughTlsWrapper::seal(PassThroughTlsWrapper::kXorRecords, plain) + padding,
            kind == 0x01 ? total : 0));
        wireBytes += bytes->size();
        std::weak_ptr<IoBuffer> wire = bytes;
        ASSERT_EQ(0, manager.queueIncoming(bytes));
        bytes.reset();
        ASSERT_TRUE(wire.expired()) << "fragment " << i;
        if (i + 1 < count) {
            ASSERT_LE(manager.reassemblyBytesHeld(), FRAME_REASSEMBLY_STEP) << "fragment " << i;
        }
    }
    EXPECT_GT(wireBytes, 4u * 1024 * 1024);
    EXPECT_EQ(0u, manager.reassemblyBytesHeld());
    ASSERT_EQ(1u, router.messages().size());
    std::string expected;
    for (unsigned int i = 0; i < count; ++i) expected += plain;
    EXPECT_EQ(expected, router.messages()[0].bytes);

    // A first fragment announcing the largest message holds one step, not the total; what a
    // dropped channel held is given back.
    EXPECT_EQ(0, feed(sealedFrame(3, 0x01, "x", FRAME_MAX_MESSAGE_LENGTH)));
    EXPECT_EQ(FRAME_REASSEMBLY_STEP, manager.reassemblyBytesHeld());
    ASSERT_EQ(0, manager.unregisterChannel(3));
    EXPECT_EQ(0u, manager.reassemblyBytesHeld());
    EXPECT_TRUE(router.errors().empty());
}

// The padded-record peer under the largest total: frames of nearly 64 KiB of ciphertext
// with 3 bytes of plaintext each never make the message hold more than its first step.
TEST_F(ChannelManagerTest, PaddedRecordsUnderALargeTotalHoldOneStep) {
    PassThroughTlsWrapper ssl(PassThroughTlsWrapper::kXorRecords);
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(3, 0));
    std::string padding;
    const std::string empty = PassThroughTlsWrapper::seal(PassThroughTlsWrapper::kXorRecords, "");
    while (padding.size() + empty.size() + 40 < FRAME_MAX_WIRE_LENGTH) padding += empty;
    const std::string record =
        PassThroughTlsWrapper::seal(PassThroughTlsWrapper::kXorRecords, "abc");
    const unsigned int count = 256;
    for (unsigned int i = 0; i + 1 < count; ++i) {
        ASSERT_EQ(0, feed(frameBytes(3, (i == 0 ? 0x01 : 0x00) | 0x08, record + padding,
                                     i == 0 ? FRAME_MAX_MESSAGE_LENGTH : 0)))
            << "fragment " << i;
        ASSERT_EQ(FRAME_REASSEMBLY_STEP, manager.reassemblyBytesHeld()) << "fragment " << i;
    }
    EXPECT_EQ(-251, feed(frameBytes(3, 0x02 | 0x08, record + padding)));
    EXPECT_TRUE(
        log.contains("Framing error: expected FRAG_FIRST->message_size=16777216, received=768"));
    EXPECT_EQ(0u, manager.reassemblyBytesHeld());
}

// An unfragmented message is handed on in its frame's buffer, unless records padded far
// beyond their plaintext would make it hold many times its bytes.
TEST(ChannelManagerPaddingTest, PaddedUnfragmentedMessageIsCopiedOut) {
    CapacityRouter router;
    ChannelManager manager;
    PassThroughTlsWrapper ssl(PassThroughTlsWrapper::kXorRecords);
    ASSERT_NO_FATAL_FAILURE(openEncrypted(&manager, &router, &ssl));
    std::string padding;
    while (padding.size() < 16 * 1024)
        padding += PassThroughTlsWrapper::seal(PassThroughTlsWrapper::kXorRecords, "");
    const std::string plain(3000, 'p');
    ASSERT_EQ(
        0, manager.queueIncoming(bufferOf(frameBytes(
               3, 0x0B, PassThroughTlsWrapper::seal(PassThroughTlsWrapper::kXorRecords, plain)))));
    ASSERT_EQ(
        0, manager.queueIncoming(bufferOf(frameBytes(
               3, 0x0B,
               PassThroughTlsWrapper::seal(PassThroughTlsWrapper::kXorRecords, plain) + padding))));
    ASSERT_EQ(2u, router.messages().size());
    EXPECT_EQ(plain, router.messages()[0].bytes);
    EXPECT_EQ(plain, router.messages()[1].bytes);
    EXPECT_EQ(4u + plain.size() + 29, router.capacities[0]);  // The frame's own buffer.
    EXPECT_EQ(plain.size(), router.capacities[1]);
}

// Messages being joined on several channels together hold at most two largest messages.
TEST_F(ChannelManagerTest, ReassemblyIsBoundedAcrossTheConnection) {
    PassThroughTlsWrapper ssl(PassThroughTlsWrapper::kXorRecords);
    manager.setSslWrapper(&ssl);
    const std::string chunk(FRAME_MAX_FRAGMENT_SIZE, 'm');
    for (uint8_t channel : {1, 2}) {
        ASSERT_EQ(0, manager.registerChannel(channel, 0));
        ASSERT_EQ(0, feed(sealedFrame(channel, 0x01, chunk, FRAME_MAX_MESSAGE_LENGTH)));
        // Just over half of the total makes the buffer grow to all of it.
        for (uint32_t joined = chunk.size(); joined <= FRAME_MAX_MESSAGE_LENGTH / 2;
             joined += chunk.size()) {
            ASSERT_EQ(0, feed(sealedFrame(channel, 0x00, chunk)));
        }
    }
    EXPECT_EQ(FRAME_MAX_REASSEMBLY_BYTES, manager.reassemblyBytesHeld());
    ASSERT_EQ(0, manager.registerChannel(3, 0));
    EXPECT_EQ(-251, feed(sealedFrame(3, 0x01, "x", 2)));
    EXPECT_TRUE(log.contains("Framing error: joining messages would hold 33554434 bytes"));
    EXPECT_EQ(std::vector<int>{-251}, router.errors());
    EXPECT_TRUE(router.messages().empty());
}

// Runs `whileDecrypting` (another thread's work, here inline) once, as a frame is decrypted.
class HookedTlsWrapper : public PassThroughTlsWrapper {
public:
    HookedTlsWrapper() : PassThroughTlsWrapper(kXor) {}
    bool decryptionPipelineEnqueue(void* data, unsigned int length) override {
        if (whileDecrypting) {
            std::function<void()> hook = std::move(whileDecrypting);
            whileDecrypting = nullptr;
            hook();
        }
        return PassThroughTlsWrapper::decryptionPipelineEnqueue(data, length);
    }
    std::function<void()> whileDecrypting;
};

// A channel closed or refused while a fragment is decrypted for it: a first one, a
// continuation joined in place, and one that grows the buffer past the first step. The
// message (with the buffer it would have started or grown into) gives back all it held.
TEST_F(ChannelManagerTest, FragmentOnAChannelDroppedMeanwhileHoldsNothing) {
    struct Drop {
        const char* name;
        std::function<void(ChannelManager*)> drop;
    };
    const Drop drops[] = {
        {"unregistered", [](ChannelManager* m) { m->unregisterChannel(3); }},
        {"refused", [](ChannelManager* m) { m->setChannelRefused(3, true); }},
    };
    struct Joined {
        const char* name;
        unsigned int before;  // Full fragments joined before the dropped one.
    };
    const Joined joins[] = {
        {"first fragment", 0},
        {"continuation", 1},
        {"continuation that grows the buffer", 4},
    };
    const std::string chunk(FRAME_MAX_FRAGMENT_SIZE, 'c');
    for (const Drop& d : drops) {
        for (const Joined& j : joins) {
            SCOPED_TRACE(std::string(d.name) + ", " + j.name);
            LogCapture caseLog;
            RecordingRouter caseRouter;
            ChannelManager caseManager;
            HookedTlsWrapper ssl;
            ASSERT_TRUE(caseManager.init(&caseRouter));
            caseManager.setSslWrapper(&ssl);
            ASSERT_EQ(0, caseManager.registerChannel(3, 0));
            for (unsigned int i = 0; i < j.before; ++i) {
                ASSERT_EQ(0, caseManager.queueIncoming(bufferOf(sealedFrame(
                                 3, i == 0 ? 0x01 : 0x00, chunk, i == 0 ? 100000 : 0))));
            }
            ssl.whileDecrypting = [&] { d.drop(&caseManager); };
            EXPECT_EQ(-251,
                      caseManager.queueIncoming(bufferOf(sealedFrame(
                          3, j.before == 0 ? 0x01 : 0x00, chunk, j.before == 0 ? 100000 : 0))));
            EXPECT_EQ(0u, caseManager.reassemblyBytesHeld());
            EXPECT_TRUE(caseLog.contains(
                "Framing error: the message on channel 3 was dropped while it was joined"));
            EXPECT_EQ(std::vector<int>{-251}, caseRouter.errors());
            expectBudgetFollowsChannels(&caseManager);
        }
    }
}

TEST_F(ChannelManagerTest, EncryptionRuleAfterAuthentication) {
    PassThroughTlsWrapper ssl{kXor};
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(3, 0));
    EXPECT_EQ(0, feed(sealedFrame(3, 0x03, "\x80\x01")));
    ASSERT_EQ(1u, router.messages().size());
    EXPECT_EQ("80 01", toHex(router.messages()[0].bytes));
    EXPECT_EQ(-251, feedHex("00 03 00 02 00 01"));  // Plain on channel 0 is over.
    expectFramingError();
}

TEST_F(ChannelManagerTest, ChannelControlFrames) {
    // Reach the router without a registered channel and without the fragment check.
    router.controlResult = -4;
    // 07 is 3 + 4, a complete frame marked as channel control. Channel 7 is not registered, and
    // the router's -4 comes back unchanged.
    EXPECT_EQ(-4, feedHex("07 07 00 04 00 07 08 01"));
    ASSERT_EQ(1u, router.controlMessages().size());
    EXPECT_EQ(7, router.controlMessages()[0].channel);
    EXPECT_EQ("00 07 08 01", toHex(router.controlMessages()[0].bytes));
    // Before authentication an encrypted one is passed on as received.
    EXPECT_EQ(-4, feedHex("07 0F 00 02 12 34"));
    EXPECT_EQ("12 34", toHex(router.controlMessages()[1].bytes));
    EXPECT_TRUE(router.errors().empty());
}

TEST_F(ChannelManagerTest, FragmentedChannelControlFrameIsRefusedSilently) {
    // 06 is 4 + 2, a last fragment marked as channel control. The caller gets -251, but there is
    // no notice and the router is not told.
    EXPECT_EQ(-251, feedHex("07 06 00 02 00 07"));
    EXPECT_TRUE(router.controlMessages().empty());
    EXPECT_FALSE(log.contains("Sending Framing Error notification!"));
    EXPECT_TRUE(router.errors().empty());
}

TEST_F(ChannelManagerTest, RouterFramingErrorOnChannelControl) {
    // For channel control, -251 from the router sets off the full handling with notice and stop.
    // For an ordinary message the same status is just passed up.
    router.controlResult = -251;
    EXPECT_EQ(-251, feedHex("07 07 00 01 00"));
    expectFramingError();
}

TEST_F(ChannelManagerTest, ChannelControlAfterAuthentication) {
    PassThroughTlsWrapper ssl{kXor};
    manager.setSslWrapper(&ssl);
    EXPECT_EQ(0, feed(sealedFrame(7, 0x07, std::string("\x00\x07\x08\x01", 4))));
    ASSERT_EQ(1u, router.controlMessages().size());
    EXPECT_EQ("00 07 08 01", toHex(router.controlMessages()[0].bytes));
    // A plain one is a framing error once the link is encrypted.
    EXPECT_EQ(-251, feedHex("07 07 00 04 00 07 08 01"));
    EXPECT_TRUE(log.contains(
        "Framing error: plain channel-control frame on channel 7 after authentication"));
    EXPECT_EQ(1u, router.controlMessages().size());
    expectFramingError();
}

TEST_F(ChannelManagerTest, EncryptedFrameWithoutDataIsConsumed) {
    PassThroughTlsWrapper ssl{kXor};
    manager.setSslWrapper(&ssl);
    EXPECT_EQ(0, feed(sealedFrame(0, 0x03, "")));
    EXPECT_TRUE(log.contains("Consumed encrypted frame without application data on channel 0"));
    EXPECT_TRUE(router.messages().empty());
    // Also between the fragments of a message.
    EXPECT_EQ(0, feed(sealedFrame(0, 0x01, "ab", 4)));
    EXPECT_EQ(0, feed(sealedFrame(0, 0x03, "")));
    EXPECT_EQ(0, feed(sealedFrame(0, 0x02, "cd")));
    ASSERT_EQ(1u, router.messages().size());
    EXPECT_EQ("abcd", router.messages()[0].bytes);
    EXPECT_TRUE(router.errors().empty());
}

TEST_F(ChannelManagerTest, RouterFramingErrorOnMessageIsPassedUp) {
    router.messageResult = -251;
    EXPECT_EQ(-251, feedHex("00 03 00 01 00"));
    EXPECT_FALSE(log.contains("Sending Framing Error notification!"));
    EXPECT_TRUE(router.errors().empty());
    // No notice is left behind and the router, which returned the status itself, is not called
    // again.
    EXPECT_FALSE(manager.hasFinalFrame());
}

TEST_F(ChannelManagerTest, FrameAfterPrepareShutdownIsRefused) {
    manager.prepareShutdown();
    // A frame that comes after the stop is handled as a framing error, including the notice, which
    // can still be taken.
    EXPECT_EQ(-251, feedHex("00 03 00 02 00 01"));
    EXPECT_TRUE(router.messages().empty());
    expectFramingError();
}

TEST_F(ChannelManagerTest, FramingErrorStopsTheWriterButLeavesTheNotice) {
    send(0, "queued before the error");
    // A middle fragment without a first one. The message queued before it is not sent any more.
    EXPECT_EQ(-251, feedHex("00 00 00 01 AA"));
    std::string wire;
    EXPECT_FALSE(nextFrame(&wire));  // Only the notice is handed out from now on.
    EXPECT_TRUE(manager.hasFinalFrame());
    expectFramingError();
    // A second framing error does not queue a second notice.
    IoBuffer notice;
    // The second error is the extra frame that expectFramingError() feeds at its end, after taking
    // the first notice.
    EXPECT_FALSE(manager.takeFinalFrame(&notice));
}

TEST_F(ChannelManagerTest, NoNoticeWhileStopping) {
    // The flush has closed the outgoing queue, so the notice is dropped like any late message. The
    // router still learns of the error.
    manager.flushOutgoing();
    EXPECT_EQ(-251, feedHex("00 00 00 01 AA"));
    EXPECT_TRUE(log.contains("Outgoing queue is stopping, dropping message"));
    EXPECT_FALSE(manager.hasFinalFrame());
    IoBuffer notice;
    EXPECT_FALSE(manager.takeFinalFrame(&notice));
    EXPECT_EQ(std::vector<int>{-251}, router.errors());
}

TEST_F(ChannelManagerTest, ShutdownForgetsRouterAndChannels) {
    send(0, "gone");
    manager.shutdown();
    EXPECT_FALSE(manager.getChannel(0));
    // The channels are gone, so this is the error for an unknown channel and not the quiet 0 of a
    // stopping queue.
    EXPECT_EQ(-5, send(0, "x"));
    EXPECT_EQ(-251, feedHex("00 03 00 02 00 01"));
    EXPECT_TRUE(router.messages().empty());
    EXPECT_TRUE(router.errors().empty());  // No router any more.
}

TEST(ChannelManagerLifecycleTest, ConstructedManagerRefusesEverything) {
    LogCapture log;
    // init() is not called, so there is no router to report to. The calls return at once, the
    // fetch included, and an unregistered channel gets 16128 as its fragment size.
    ChannelManager manager;
    EXPECT_EQ(-251, manager.queueIncoming(bufferOf(fromHex("00 03 00 02 00 01"))));
    IoBuffer out;
    EXPECT_FALSE(manager.getEncodedFrame(&out));
    EXPECT_EQ(16128u, manager.getMaxFragmentSize(42));
}

}  // namespace
