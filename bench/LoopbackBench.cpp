// The whole pipeline over loopback TCP: a phone (its own thread: TLS in server role, frame
// encoding, socket writes) and the head unit (VeskReceiver with its real TLS wrapper over
// a socket transport: reader thread reading at most 4096 bytes per call, decoding,
// decryption, reassembly, routing to an endpoint). Messages carry the phone's send time;
// the endpoint's handler takes the latency from it.
//   Throughput: messages written back to back; messages per second from the first write
//   to the last handler call, with the latency of each (queueing included).
//   Latency: one message at a time, the next written once the handler has run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchLink.h"
#include "BenchPhone.h"
#include "FrameRuns.h"
#include "IControllerCallbacks.h"
#include "NullControllerCallbacks.h"
#include "SocketPairTransport.h"
#include "TestCerts.h"
#include "VeskReceiver.h"

namespace {

// Measures a whole head unit and phone talking over a local TCP connection. The benchmark thread
// starts a Loopback, tells the endpoint how many messages to expect, then stamps and writes them
// through the phone. On the head unit's side routeMessage turns each stamp into a latency and
// raises the handled counter, which waitHandled polls from the benchmark thread. That counter is
// the hand-over point: results may be read once it has reached the expected count. Percentiles and
// rates become benchmark counters, which summary prints as one table.
constexpr uint8_t kService = 1;
constexpr uint8_t kChannel = 5;

// Sender and handler run in one process, so their readings of this monotonic clock can be
// subtracted directly, and a change of the system time cannot distort a latency.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the send time from bytes 2..9 of each message and keeps the latency.
class LatencyEndpoint : public ProtocolEndpointBase {
public:
    LatencyEndpoint(uint8_t service, IMessageRouter* router) : ProtocolEndpointBase(service, router) {}

    // Call it before the first write of a run: it replaces the vector that the handler fills
    // without a lock. Sizing the vector here also spares the handler any allocation while it is
    // being timed.
    void expect(size_t count) {
        latenciesNs.assign(count, 0);
        handled.store(0);
    }

    int routeMessage(uint8_t, uint16_t, const std::shared_ptr<IoBuffer>& message) override {
        const int64_t now = nowNs();
        int64_t sent = 0;
        // The stamp takes 8 bytes from offset 2, hence the minimum of 10. memcpy is used because
        // that offset need not be aligned for an int64_t. A shorter message keeps sent at 0, so
        // its latency would be the whole clock reading.
        if (message->size() >= 10) memcpy(&sent, message->begin() + 2, sizeof(sent));
        // The count so far doubles as the slot index. A separate load and store are enough because
        // one thread calls the handler. Messages beyond the expected count still raise the counter
        // but store no latency.
        const size_t i = handled.load(std::memory_order_relaxed);
        if (i < latenciesNs.size()) latenciesNs[i] = now - sent;
        lastNs.store(now, std::memory_order_relaxed);
        // Must stay the last store: the release pairs with the acquire in waitHandled, so whoever
        // sees the new count also sees the latency slot and lastNs.
        handled.store(i + 1, std::memory_order_release);
        return 0;
    }
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse*) override {}

    std::vector<int64_t> latenciesNs;   // Written by the reader thread, read once handled.
    std::atomic<size_t> handled{0};     // Messages handled so far.
    std::atomic<int64_t> lastNs{0};     // Time of the last handler call.
};

class QuietCallbacks : public NullControllerCallbacks {
public:
    void unrecoverableErrorCallback(vesk::MessageStatus status) override { error.store(status); }

    std::atomic<int> error{0};  // Last unrecoverable error; 0 = none.
};

// One head unit and one phone connected over loopback, session open on kChannel.
class Loopback {
public:
    // Returns false with a reason in error. A failure can leave the link half built; the
    // destructor's stop() copes with every such stage.
    bool start(std::string* error) {
        const TestCertSet& certs = testCerts();
        callbacks = std::make_shared<QuietCallbacks>();
        receiver = std::make_shared<VeskReceiver>();
        receiver->init(callbacks);
        if (!receiver->controller().setClientCreds(certs.rootCertPem, certs.headUnit.certPem,
                                                   certs.headUnit.keyPem)) {
            *error = "head unit TLS set-up failed";
            return false;
        }
        endpoint.reset(new LatencyEndpoint(kService, &receiver->router()));
        receiver->registerService(endpoint.get());

        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port lets the kernel choose a free one, which getsockname reads back below,
        // so parallel runs cannot collide on a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The chain stops at the first step that fails. The phone can connect before accept runs,
        // on this same thread, because the kernel completes the connection in the listen backlog.
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            !phone.connect(ntohs(address.sin_port))) {
            if (listener >= 0) close(listener);
            *error = "loopback connection failed";
            return false;
        }
        const int fd = accept(listener, nullptr, nullptr);
        close(listener);
        if (fd < 0) {
            *error = "accept failed";
            return false;
        }
        transport.reset(new SocketPairTransport(receiver, fd));
        receiver->start();
        transport->start();
        // Set before the session is opened, so that stop() also waits for the transport's threads
        // when openSession fails.
        running = true;
        return phone.openSession(kService, kChannel, error);
    }

    // The order matters: closing the phone is what ends the threads, so waiting first could block
    // for good, and the transport goes before the receiver it feeds is shut down. A second call,
    // or one after a failed start, skips what is not there.
    void stop() {
        phone.close();  // The reader meets the end of the stream and both threads end.
        if (running) transport->waitForExit();
        running = false;
        transport.reset();
        if (receiver) receiver->shutdown();
    }

    ~Loopback() { stop(); }

    std::shared_ptr<QuietCallbacks> callbacks;
    std::shared_ptr<VeskReceiver> receiver;
    // Registered with the receiver as a raw pointer, so it has to outlive the receiver's use of
    // it. The destructor body runs stop() before any member is destroyed, which shuts the receiver
    // down while the endpoint still exists.
    std::unique_ptr<LatencyEndpoint> endpoint;
    std::unique_ptr<SocketPairTransport> transport;
    bench::BenchPhone phone;
    bool running = false;
};

// The size must be at least 10 to hold the stamp. The clock is read after the payload is built, so
// building it does not count as latency.
std::string stampedMessage(size_t size) {
    std::string message = bench::testMessage(size);
    const int64_t now = nowNs();
    memcpy(&message[2], &now, sizeof(now));
    return message;
}

// The count is cumulative since expect(), not per call. Yielding instead of sleeping lets the
// other threads run without adding a timer's delay before the next message.
bool waitHandled(LatencyEndpoint* endpoint, size_t count, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (endpoint->handled.load(std::memory_order_acquire) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

std::string gTls;  // "TLSv1.3 TLS_AES_256_GCM_SHA384".

void BM_LoopbackThroughput(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    // Sends 64 MiB, but no fewer than 2000 messages so that the 99th percentile rests on enough
    // samples: 1 KiB gives 65536 messages and 16 KiB gives 4096, while 64 KiB would give 1024 and
    // is raised to 2000.
    const size_t count = std::max<size_t>(2000, (64u << 20) / size);
    for (auto _ : state) {
        Loopback link;
        std::string error;
        if (!link.start(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        gTls = link.phone.tlsVersion + " " + link.phone.cipher;
        link.endpoint->expect(count);
        // One buffer serves the whole run and only its stamp is rewritten, which keeps message
        // building out of the measured time.
        std::string message = bench::testMessage(size);
        const int64_t first = nowNs();
        for (size_t i = 0; i < count; ++i) {
            const int64_t now = nowNs();
            memcpy(&message[2], &now, sizeof(now));
            if (!link.phone.send(kChannel, message)) {
                state.SkipWithError("phone write failed");
                return;
            }
        }
        if (!waitHandled(link.endpoint.get(), count, std::chrono::seconds(60))) {
            state.SkipWithError("not every message reached the endpoint");
            return;
        }
        // Ends at the last handler call, not when the polling thread notices it. With 2000
        // messages of 1 MiB in 4 s this gives 500 messages per second and about 524 MB/s, in
        // decimal megabytes.
        const double seconds = (link.endpoint->lastNs.load() - first) / 1e9;
        state.counters["msgs_per_s"] = count / seconds;
        state.counters["MBps"] = count * size / seconds / 1e6;
        state.counters["p50_us"] = bench::percentile(link.endpoint->latenciesNs, 0.50) / 1e3;
        state.counters["p99_us"] = bench::percentile(link.endpoint->latenciesNs, 0.99) / 1e3;
        state.counters["messages"] = static_cast<double>(count);
        // A run can deliver every message and still have reported an error, so its figures are
        // discarded here too.
        if (link.callbacks->error.load() != 0) {
            state.SkipWithError("the head unit reported an unrecoverable error");
            return;
        }
    }
}

void BM_LoopbackLatency(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t count = 5000;
    for (auto _ : state) {
        Loopback link;
        std::string error;
        if (!link.start(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        gTls = link.phone.tlsVersion + " " + link.phone.cipher;
        link.endpoint->expect(count);
        for (size_t i = 0; i < count; ++i) {
            // A failed write skips the wait. Waiting for i + 1 keeps at most one message in
            // flight, so no latency includes time behind an earlier message.
            if (!link.phone.send(kChannel, stampedMessage(size)) ||
                !waitHandled(link.endpoint.get(), i + 1, std::chrono::seconds(10))) {
                state.SkipWithError("a message did not reach the endpoint");
                return;
            }
        }
        state.counters["p50_us"] = bench::percentile(link.endpoint->latenciesNs, 0.50) / 1e3;
        state.counters["p99_us"] = bench::percentile(link.endpoint->latenciesNs, 0.99) / 1e3;
        state.counters["messages"] = static_cast<double>(count);
    }
}

// One iteration is a complete run with its own message loop. Real time is used because much of the
// work happens on threads whose CPU time the benchmark thread would not show.
BENCHMARK(BM_LoopbackThroughput)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LoopbackLatency)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void summary(const std::map<std::string, bench::RunResult>& runs) {
    printf("\nLoopback TCP, whole pipeline (%s)\n", gTls.c_str());
    printf("%-34s %10s %12s %10s %10s %10s\n", "run", "messages", "msgs/s", "MB/s",
           "p50 us", "p99 us");
    for (const auto& run : runs) {
        const std::map<std::string, double>& c = run.second.counters;
        // A counter that a run did not set prints as 0, as the two rate columns do for the latency
        // runs.
        auto get = [&](const char* key) {
            auto it = c.find(key);
            return it == c.end() ? 0.0 : it->second;
        };
        printf("%-34s %10.0f %12.0f %10.1f %10.1f %10.1f\n", run.first.c_str(), get("messages"),
               get("msgs_per_s"), get("MBps"), get("p50_us"), get("p99_us"));
    }
    printf("(latency from the phone's write call to the endpoint's handler; in the throughput\n"
           " runs it includes the time a message waits behind the ones written before it)\n");
}

}  // namespace

int main(int argc, char** argv) {
    bench::keepHeapMapped();
    bench::silenceLogs();
    return bench::runBenchmarks(argc, argv, summary);
}
