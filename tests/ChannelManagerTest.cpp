// Channel manager: queueing and round-robin hand-out of outgoing frames,
// graceful stop, reassembly and checks of incoming frames, framing errors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

namespace {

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

// An encrypted frame whose payload is one XorSslWrapper record of `plain`.
std::string sealedFrame(uint8_t channel, uint8_t flags, const std::string& plain,
                        uint32_t total = 0) {
    // The length field counts the sealed bytes, while total stays the length of the plaintext
    // message.
    return frameBytes(channel, flags | 0x08, XorSslWrapper::seal(plain), total);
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

    // queueOutgoing() wants a writable pointer, hence the copy. The copy is gone when this
    // returns, so frames drained later hold bytes the manager took over during the call. The
    // channel is an int so that tests can pass -1 and 256.
    int send(int channel, const std::string& bytes, bool encrypted = false, bool control = false) {
        std::string copy = bytes;
        return manager.queueOutgoing(channel, control, &copy[0], static_cast<unsigned int>(copy.size()),
                                     encrypted);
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
        // The launch policy is needed: a deferred task would not start, and wait_for() would
        // report it as deferred instead of ready.
        std::future<bool> got = std::async(std::launch::async, [&] { return manager.getEncodedFrame(&out); });
        if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "getEncodedFrame blocked";
            // The future's destructor waits for its task, so returning without stopping the
            // manager first would hang the test.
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

TEST_F(ChannelManagerTest, EncryptedFramesAreDroppedBeforeAuthentication) {
    ASSERT_EQ(0, manager.registerChannel(4, 0));
    send(4, "secret", true);
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end.
    send(4, std::string("\x00\xFF", 2), true);
    send(4, "\x0F\xFF", true);
    send(4, "secret", true, true);
    send(4, "plain");
    std::vector<std::string> frames = drain();
    ASSERT_EQ(3u, frames.size());
    // The bare error replies keep their flag; nothing else flagged encrypted goes out.
    EXPECT_EQ("04 0B 00 02 00 FF", toHex(frames[0]));
    EXPECT_EQ("04 0B 00 02 0F FF", toHex(frames[1]));
    EXPECT_EQ("04 03 00 05 70 6C 61 69 6E", toHex(frames[2]));
    // The message and the channel-control one with the same text. Neither drop is reported to the
    // router as an error.
    EXPECT_EQ(2u, log.count("Dropping encrypted frame on channel 4: no TLS wrapper installed"));
    EXPECT_TRUE(router.errors().empty());
}

TEST_F(ChannelManagerTest, EncryptedFramesAfterAuthentication) {
    XorSslWrapper ssl;
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(4, 0));
    const std::string message(20000, 'e');
    send(4, message, true);
    send(0, "plain");
    std::vector<std::string> frames = drain();
    ASSERT_EQ(3u, frames.size());
    // Encryption is chosen per message, so a plain one still goes out in the clear with a wrapper
    // installed.
    EXPECT_EQ("00 03 00 05 70 6C 61 69 6E", toHex(frames[0]));
    // FIRST: ciphertext length 16128 + 29, total still the plaintext length.
    EXPECT_EQ("04 09 3F 1D 00 00 4E 20", toHex(frames[1].data(), 8));
    // The rest is 20000 - 16128 = 3872 bytes; with 29 bytes of sealing that is 3901, or 0F 3D.
    EXPECT_EQ("04 0A 0F 3D", toHex(frames[2].data(), 4));
    EXPECT_EQ(message, XorSslWrapper::open(frames[1].substr(8)) + XorSslWrapper::open(frames[2].substr(4)));
}

TEST_F(ChannelManagerTest, OversizeTlsOutputIsAnEncodingFailure) {
    XorSslWrapper ssl;
    // One more than the 65535 that the two-byte length field can express.
    ssl.encryptedSizeOverride = 65536;
    manager.setSslWrapper(&ssl);
    send(0, "big", true);
    send(0, "next");
    std::vector<std::string> frames = drain();
    // The failing frame is skipped inside the fetch, which goes on to the next one. The router
    // hears of -251, yet the writer is not stopped as it is after an incoming framing error.
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("00 03 00 04 6E 65 78 74", toHex(frames[0]));
    EXPECT_TRUE(log.contains("TLS output of 65536 bytes does not fit one frame"));
    EXPECT_TRUE(log.contains("unrecoverable error, framing error!"));
    EXPECT_EQ(std::vector<int>{-251}, router.errors());
    // Ciphertext left in the wrapper would end up in front of the next encrypted frame.
    EXPECT_EQ(0u, ssl.pendingCiphertext());
}

TEST_F(ChannelManagerTest, FailedEncryptionDropsTheFrame) {
    XorSslWrapper ssl;
    // The wrapper fails before it produces any output; the outcome is the same as for output that
    // is too large.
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
    XorSslWrapper ssl;
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(8, 0));
    const std::string message(20000, 'z');
    // Each fragment is a sealed record of its own and is opened separately. The announced 20000 is
    // compared with plaintext bytes, not with the longer sealed ones.
    EXPECT_EQ(0, feed(sealedFrame(8, 0x01, message.substr(0, 16128), 20000)));
    EXPECT_EQ(0, feed(sealedFrame(8, 0x02, message.substr(16128))));
    ASSERT_EQ(1u, router.messages().size());
    EXPECT_EQ(8, router.messages()[0].channel);
    EXPECT_EQ(message, router.messages()[0].bytes);
}

// Received buffers live exactly as long as something needs them: an
// unfragmented one while it is routed, a fragment until its message is joined;
// a waiting fragment survives the frames of other channels.
TEST_F(ChannelManagerTest, ReceivedBuffersAreReleasedOnceHandedOn) {
    XorSslWrapper ssl;
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(8, 0));
    ASSERT_EQ(0, manager.registerChannel(9, 0));
    const std::string message(20000, 'q');
    std::weak_ptr<IoBuffer> first;
    {
        // The inner scope drops the test's own reference, so the weak pointer tells whether the
        // manager still holds the buffer.
        std::shared_ptr<IoBuffer> bytes = bufferOf(sealedFrame(8, 0x01, message.substr(0, 16128), 20000));
        first = bytes;
        EXPECT_EQ(0, manager.queueIncoming(bytes));
    }
    EXPECT_FALSE(first.expired());
    std::weak_ptr<IoBuffer> single;
    {
        // The payload is the five text characters, not two bytes of hex.
        std::shared_ptr<IoBuffer> bytes = bufferOf(sealedFrame(9, 0x03, "00 01"));
        single = bytes;
        EXPECT_EQ(0, manager.queueIncoming(bytes));
    }
    EXPECT_TRUE(single.expired());
    EXPECT_EQ(0, feed(sealedFrame(8, 0x02, message.substr(16128))));
    EXPECT_TRUE(first.expired());
    ASSERT_EQ(2u, router.messages().size());
    // The message on channel 9 is complete first and overtakes the one still waiting on channel 8.
    EXPECT_EQ(9, router.messages()[0].channel);
    EXPECT_EQ(message, router.messages()[1].bytes);
}

struct SequenceCase {
    const char* name;
    std::vector<const char*> frames;  // All but the last are accepted; the last is refused.
    const char* log;                  // Extra expected log line, "" for none.
};

TEST(ChannelManagerSequenceTest, FramingErrors) {
    // In numbers: "undecodable" announces 5 payload bytes and brings 1; at the join 2 + 1 = 3
    // bytes miss the total of 5; the running total 2 + 2 = 4 passes 3 at a middle fragment.
    // Channel 3 is registered, so its plain frame is refused for being plain: before
    // authentication that is accepted on channel 0.
    const SequenceCase cases[] = {
        {"continuation first", {"00 00 00 01 AA"}, ""},
        {"last first", {"00 02 00 01 AA"}, ""},
        {"first after first", {"00 01 00 01 00 00 00 05 AA", "00 01 00 01 00 00 00 05 AA"}, ""},
        {"unfragmented after first", {"00 01 00 01 00 00 00 05 AA", "00 03 00 01 AA"}, ""},
        {"unregistered channel", {"09 03 00 02 00 01"}, ""},
        {"undecodable", {"00 03 00 05 AA"}, "Framing error: len=5 framelen=5"},
        {"total too small at join", {"00 01 00 02 00 00 00 05 AA BB", "00 02 00 01 CC"},
         "Framing error: expected FRAG_FIRST->message_size=5, received=3"},
        // Bounded as fragments arrive: fails at the continuation, before any LAST.
        {"running total over the announced one",
         {"00 01 00 02 00 00 00 03 AA BB", "00 00 00 02 CC DD"},
         "Framing error: expected FRAG_FIRST->message_size=3, received=4"},
        {"first longer than its total", {"00 01 00 03 00 00 00 02 AA BB CC"},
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
        // Written as i + 1 < size so that a sequence of one frame skips the loop.
        for (size_t i = 0; i + 1 < c.frames.size(); ++i) {
            ASSERT_EQ(0, m.queueIncoming(bufferOf(fromHex(c.frames[i]))));
        }
        EXPECT_EQ(-251, m.queueIncoming(bufferOf(fromHex(c.frames.back()))));
        // An empty text means that no further line is demanded, not that the log must be free of
        // others.
        if (c.log[0] != '\0') {
            EXPECT_TRUE(caseLog.contains(c.log)) << c.log;
        }
        EXPECT_TRUE(caseLog.contains("Sending Framing Error notification!"));
        EXPECT_EQ(std::vector<int>{-251}, caseRouter.errors());
        EXPECT_TRUE(caseRouter.messages().empty());
        IoBuffer notice;
        ASSERT_TRUE(m.takeFinalFrame(&notice));
        EXPECT_EQ("00 03 00 02 FF FF", toHex(notice.begin(), notice.size()));
        // The manager stays stopped: even a well-formed frame is refused and does not reach the
        // router.
        EXPECT_EQ(-251, m.queueIncoming(bufferOf(fromHex("00 03 00 02 00 01"))));
        EXPECT_TRUE(caseRouter.messages().empty());
    }
}

TEST_F(ChannelManagerTest, WrongTotalReportsTheBytesReceived) {
    EXPECT_EQ(0, feed(frameBytes(0, 0x01, std::string(16128, 'q'), 25000)));
    // 16128 + 100 = 16228 bytes at the last fragment, short of the announced 25000.
    EXPECT_EQ(-251, feed(frameBytes(0, 0x02, std::string(100, 'q'))));
    EXPECT_TRUE(log.contains("Framing error: expected FRAG_FIRST->message_size=25000, received=16228"));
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

TEST_F(ChannelManagerTest, EncryptionRuleAfterAuthentication) {
    XorSslWrapper ssl;
    manager.setSslWrapper(&ssl);
    ASSERT_EQ(0, manager.registerChannel(3, 0));
    // Channel 3 takes traffic now because the frame is encrypted.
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
    XorSslWrapper ssl;
    manager.setSslWrapper(&ssl);
    // The length 4 is given because the payload begins with a zero byte.
    EXPECT_EQ(0, feed(sealedFrame(7, 0x07, std::string("\x00\x07\x08\x01", 4))));
    ASSERT_EQ(1u, router.controlMessages().size());
    EXPECT_EQ("00 07 08 01", toHex(router.controlMessages()[0].bytes));
    // A plain one is a framing error once the link is encrypted.
    EXPECT_EQ(-251, feedHex("07 07 00 04 00 07 08 01"));
    EXPECT_TRUE(log.contains("Framing error: plain channel-control frame on channel 7 after authentication"));
    EXPECT_EQ(1u, router.controlMessages().size());
    expectFramingError();
}

TEST_F(ChannelManagerTest, EncryptedFrameWithoutDataIsConsumed) {
    XorSslWrapper ssl;
    manager.setSslWrapper(&ssl);
    // The record opens to zero bytes. Such a frame is consumed with result 0 and does not reach
    // the router.
    EXPECT_EQ(0, feed(sealedFrame(0, 0x03, "")));
    EXPECT_TRUE(log.contains("Consumed encrypted frame without application data on channel 0"));
    EXPECT_TRUE(router.messages().empty());
    // Also between the fragments of a message.
    EXPECT_EQ(0, feed(sealedFrame(0, 0x01, "ab", 4)));
    // If it counted as a message frame, a complete frame after a first fragment would be a framing
    // error. It adds nothing to the total either: "ab" and "cd" make up the 4 bytes.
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
