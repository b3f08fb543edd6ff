// Transport reader and writer threads over a socketpair: framing of the byte
// stream, graceful and immediate stops, failures, and the framing-error notice.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "LogCapture.h"
#include "SocketPairTransport.h"
#include "VeskReceiver.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous bound for anything that involves real threads (sanitizers, qemu).
constexpr seconds kPatience{30};

// Writes fail with -2 `busyCalls` times, then move at most `chunk` bytes per call.
class StutteringTransport : public SocketPairTransport {
public:
    StutteringTransport(std::shared_ptr<VeskReceiver> receiver, int fd, int busyCalls,
                        unsigned int chunk)
        : SocketPairTransport(std::move(receiver), fd), mBusy(busyCalls), mChunk(chunk) {}

    int write(void* buffer, unsigned int length) override {
        if (mBusy.fetch_sub(1) > 0) return -2;
        return SocketPairTransport::write(buffer, std::min(length, mChunk));
    }

private:
    std::atomic<int> mBusy;     // -2 results still to give.
    const unsigned int mChunk;  // Largest write.
};

// Every write is a fatal error.
class FailingWriteTransport : public SocketPairTransport {
public:
    using SocketPairTransport::SocketPairTransport;
    int write(void*, unsigned int) override { return -1; }
};

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver = std::make_shared<VeskReceiver>();
        ASSERT_TRUE(manager().init(&router));
        ASSERT_EQ(0, manager().registerChannel(0, -128));
        ASSERT_TRUE(SocketPairTransport::makePair(fds));
        peer = fds[1];
    }

    void TearDown() override {
        if (transport) {
            transport->requestStopThreads();
            transport->waitForExit();
            transport.reset();
        }
        if (peer >= 0) close(peer);
    }

    ChannelManager& manager() { return receiver->channelManager(); }

    template <typename T = SocketPairTransport, typename... Args>
    void makeTransport(Args... args) {
        transport.reset(new T(receiver, fds[0], args...));
    }

    void start() {
        if (!transport) makeTransport();
        ASSERT_TRUE(transport->start());
    }

    // Keeps the socket's send buffer far below the megabytes the blocked-write tests queue.
    void shrinkSendBuffer() {
        const int size = 64 * 1024;
        ASSERT_EQ(0, setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
    }

    // waitForExit within the patience bound; false when it did not return.
    bool waitForExit() {
        std::future<void> done = std::async(std::launch::async, [this] { transport->waitForExit(); });
        if (done.wait_for(kPatience) != std::future_status::ready) {
            // Unblock the threads so that the test can end.
            transport->requestStopThreads();
            shutdown(peer, SHUT_RDWR);
            done.wait();
            return false;
        }
        return true;
    }

    void peerWrite(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }

    // Exactly n bytes from the peer end; fewer when the stream ends or patience runs out.
    std::string peerRead(size_t n) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (bytes.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::recv(peer, chunk, std::min(sizeof(chunk), n - bytes.size()), 0);
            if (got <= 0) break;
            bytes.append(chunk, static_cast<size_t>(got));
        }
        return bytes;
    }

    // One frame (header and payload) from the peer end, as hex.
    std::string peerReadFrame() {
        std::string head = peerRead(4);
        if (head.size() < 4) return toHex(head);
        size_t more = static_cast<uint8_t>(head[2]) << 8 | static_cast<uint8_t>(head[3]);
        if ((head[1] & 3) == 1) more += 4;
        return toHex(head + peerRead(more));
    }

    // True when the peer sees the end of the stream with no further byte.
    bool peerSeesEnd() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            return ::recv(peer, &c, 1, 0) == 0;
        }
        return false;
    }

    // Until the bytes waiting at the peer stop growing: the writer is then blocked.
    void waitUntilPeerBufferIsFull() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        int last = -1;
        int stable = 0;
        while (stable < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(50));
            int queued = 0;
            ioctl(peer, FIONREAD, &queued);
            stable = queued > 0 && queued == last ? stable + 1 : 0;
            last = queued;
        }
    }

    bool waitForMessages(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (router.messages().size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

    void send(int channel, const std::string& bytes) {
        std::string copy = bytes;
        ASSERT_EQ(0, manager().queueOutgoingUnencrypted(channel, false, &copy[0],
                                                        static_cast<unsigned int>(copy.size())));
    }

    void expectBothThreadsEnded() {
        EXPECT_TRUE(log.contains("Reader thread exiting."));
        EXPECT_TRUE(log.contains("Writer thread exiting."));
        EXPECT_TRUE(log.contains("Reader thread joined"));
        EXPECT_TRUE(log.contains("Writer thread joined"));
    }

    LogCapture log;
    RecordingRouter router;
    std::shared_ptr<VeskReceiver> receiver;
    std::unique_ptr<SocketPairTransport> transport;
    int fds[2] = {-1, -1};
    int peer = -1;
};

TEST_F(TransportTest, ReaderCutsTheStreamIntoFrames) {
    start();
    // Two frames and a fragmented message, written in pieces that split headers.
    const std::string stream = fromHex("00 03 00 03 00 01 AA") + fromHex("00 03 00 02 00 02") +
                               fromHex("00 01 00 02 00 00 00 03 00 03") + fromHex("00 02 00 01 BB");
    for (size_t at = 0; at < stream.size(); at += 5) peerWrite(stream.substr(at, 5));
    ASSERT_TRUE(waitForMessages(3));
    EXPECT_EQ("00 01 AA", toHex(router.messages()[0].bytes));
    EXPECT_EQ("00 02", toHex(router.messages()[1].bytes));
    EXPECT_EQ("00 03 BB", toHex(router.messages()[2].bytes));

    transport->requestStop();
    ASSERT_TRUE(waitForExit());
    expectBothThreadsEnded();
}

TEST_F(TransportTest, FirstFragmentWithLengthZeroReadsItsTotal) {
    start();
    // 4 more bytes are read for the total; the next frame is then framed correctly
    // (a 1-byte LAST over a total of 0 is refused by the reassembly bound).
    peerWrite(fromHex("00 01 00 00 00 00 00 00"));
    peerWrite(fromHex("00 02 00 01 CC"));
    ASSERT_TRUE(waitForExit());
    EXPECT_FALSE(log.contains("Bad payload length"));
    EXPECT_TRUE(log.contains("Framing error: expected FRAG_FIRST->message_size=0, received=1"));
}

TEST_F(TransportTest, WriterSendsQueuedFramesInOrder) {
    send(0, "one");
    send(0, "two");
    start();
    EXPECT_EQ("00 03 00 03 6F 6E 65", peerReadFrame());
    EXPECT_EQ("00 03 00 03 74 77 6F", peerReadFrame());
    send(0, "three");  // Queued while the writer waits.
    EXPECT_EQ("00 03 00 05 74 68 72 65 65", peerReadFrame());
    transport->requestStop();
    ASSERT_TRUE(waitForExit());
}

TEST_F(TransportTest, GracefulStopDrainsEveryChannelBeforeTheMarker) {
    ASSERT_EQ(0, manager().registerChannel(3, 0));
    send(0, "a");
    send(0, "b");
    send(3, "x");
    send(3, "y");
    send(3, "z");
    makeTransport();
    transport->requestStop();  // Before start, so that the order is fixed.
    send(0, "late");  // Dropped.
    start();
    // Channels in turn; the marker behind "b" waits until z, queued before the stop, is out.
    EXPECT_EQ("00 03 00 01 61", peerReadFrame());
    EXPECT_EQ("03 03 00 01 78", peerReadFrame());
    EXPECT_EQ("00 03 00 01 62", peerReadFrame());
    EXPECT_EQ("03 03 00 01 79", peerReadFrame());
    EXPECT_EQ("03 03 00 01 7A", peerReadFrame());
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(peerSeesEnd());
    EXPECT_TRUE(log.contains("Stop is requested"));
    EXPECT_TRUE(log.contains("End of controller queue reached."));
    EXPECT_TRUE(log.contains("Graceful exit from writer thread."));
    EXPECT_TRUE(log.contains("Outgoing queue is stopping, dropping message"));
    expectBothThreadsEnded();
}

TEST_F(TransportTest, GracefulStopWithoutControlChannelStopsAtOnce) {
    ASSERT_EQ(0, manager().unregisterChannel(0));
    start();
    transport->requestStop();
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(log.contains("No controller channel to drain, stopping immediately"));
    expectBothThreadsEnded();
}

TEST_F(TransportTest, ImmediateStopReleasesTheWaitingWriter) {
    start();
    transport->requestStopThreads();
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(peerSeesEnd());  // Nothing was written.
    EXPECT_FALSE(log.contains("Graceful exit from writer thread."));
    expectBothThreadsEnded();
}

TEST_F(TransportTest, EndOfStreamEndsBothThreads) {
    start();
    peerWrite(fromHex("00 03 00 02 00 01"));
    ASSERT_TRUE(waitForMessages(1));
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(log.contains("Encountered fatal error on read."));
    expectBothThreadsEnded();
}

TEST_F(TransportTest, ReadFailingAfterAHeaderEndsBothThreads) {
    start();
    peerWrite(fromHex("00 03 00 10 AA BB"));
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(log.contains("Encountered fatal error on read."));
    EXPECT_TRUE(router.messages().empty());
}

TEST_F(TransportTest, HeaderWithoutPayloadEndsBothThreads) {
    start();
    peerWrite(fromHex("00 03 00 00"));
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(log.contains("Bad payload length 0. Shutting down due to potential framing error."));
    expectBothThreadsEnded();
}

TEST_F(TransportTest, FramingErrorNoticeReachesTheWire) {
    send(0, "never sent");
    start();
    EXPECT_EQ("00 03 00 0A 6E 65 76 65 72 20 73 65 6E 74", peerReadFrame());
    send(0, "queued");
    peerWrite(fromHex("00 00 00 01 AA"));  // A continuation with nothing before it.
    ASSERT_TRUE(waitForExit());
    EXPECT_EQ(std::vector<int>{-251}, router.errors());
    // What was queued is discarded, the notice itself is written.
    std::string rest;
    for (std::string frame = peerReadFrame(); !frame.empty(); frame = peerReadFrame()) {
        rest += frame + "|";
        if (frame == "00 03 00 02 FF FF") break;
    }
    EXPECT_TRUE(rest == "00 03 00 02 FF FF|" || rest == "00 03 00 06 71 75 65 75 65 64|00 03 00 02 FF FF|")
        << rest;
    expectBothThreadsEnded();
}

TEST_F(TransportTest, BusyAndPartialWritesDeliverTheFrameOnce) {
    makeTransport<StutteringTransport>(5, 3u);
    send(0, "stutter");
    start();
    EXPECT_EQ("00 03 00 07 73 74 75 74 74 65 72", peerReadFrame());
    send(0, "end");
    EXPECT_EQ("00 03 00 03 65 6E 64", peerReadFrame());
    transport->requestStop();
    ASSERT_TRUE(waitForExit());
}

TEST_F(TransportTest, FailedWriteEndsBothThreads) {
    makeTransport<FailingWriteTransport>();
    send(0, "doomed");
    start();
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(log.contains("Encountered fatal error on write."));
    expectBothThreadsEnded();
}

TEST_F(TransportTest, GracefulStopWhileTheWriteIsBlockedEndsAtTheDeadline) {
    // The peer never reads: the writer blocks in the socket with the marker
    // still behind megabytes of queued frames.
    shrinkSendBuffer();
    const std::string big(1 << 20, 'v');
    send(0, big);
    send(0, big);
    start();
    transport->requestStop();
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(log.contains("Transport stop deadline passed, cutting the connection"));
    expectBothThreadsEnded();
}

TEST_F(TransportTest, ImmediateStopCutsABlockedWrite) {
    shrinkSendBuffer();
    const std::string big(1 << 20, 'w');
    send(0, big);
    send(0, big);
    start();
    // The peer stops sending without reading: the reader's end of stream stops the link.
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(log.contains("Encountered fatal error on read."));
    expectBothThreadsEnded();
}

TEST_F(TransportTest, NoticeBehindABlockedWriteStillEnds) {
    shrinkSendBuffer();
    const std::string big(1 << 20, 'n');
    send(0, big);
    send(0, big);
    start();
    waitUntilPeerBufferIsFull();
    peerWrite(fromHex("00 02 00 01 AA"));  // A framing error while the writer is stuck.
    ASSERT_TRUE(waitForExit());
    EXPECT_EQ(std::vector<int>{-251}, router.errors());
    expectBothThreadsEnded();
    // Either the blocked write was cut at the deadline, or the writer got
    // through and wrote the notice last.
    if (!log.contains("Transport stop deadline passed, cutting the connection")) {
        const std::string all = peerRead(3u << 20);
        ASSERT_GE(all.size(), 6u);
        EXPECT_EQ("00 03 00 02 FF FF", toHex(all.substr(all.size() - 6)));
    }
}

TEST_F(TransportTest, StartTwiceIsRefused) {
    start();
    EXPECT_FALSE(transport->start());
    transport->requestStop();
    ASSERT_TRUE(waitForExit());
}

}  // namespace
