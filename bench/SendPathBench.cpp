// Send path of the link core: queueOutgoing (one copy, fragmentation) and the writer's
// getEncodedFrame (encryption through the head unit's TLS wrapper after a real handshake,
// frame encoding into the writer's buffer) for messages of 1 KiB to 1 MiB, against raw EVP
// AEAD encryption of the same cipher over the same records. A benchmark iteration is one
// message.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchLink.h"
#include "ChannelManager.h"
#include "MessageRouter.h"

namespace {

// Compares the cost of sending through the link core with that of the bare cipher. SendSide joins
// a channel manager, a router and a TLS pair whose handshake is done, and sendOne pushes one
// message in and pulls its encoded frames out on the same thread, with no socket involved. Two
// benchmarks time each side alone, and a third alternates them to get a ratio under equal load.
// The negotiated suite travels through globals, from the handshakes to the raw cipher's set-up and
// to summary.
constexpr uint8_t kChannel = 3;

struct SendSide {
    // The handshake comes first, so the wrapper handed to the router is ready to encrypt. Manager
    // and router hold each other, so both exist before either is initialised. Check ok before
    // sending anything.
    SendSide() {
        ok = tls.handshake();
        manager.init(&router);
        router.init(&manager);
        manager.registerChannel(kChannel, 0);
        router.setSslWrapper(&tls.client);
    }
    // Both are shut down while both still exist, since members are destroyed only after this body.
    ~SendSide() {
        router.shutdown();
        manager.shutdown();
    }

    // Queues one message and takes all its frames; the bytes written, 0 on a failure.
    size_t sendOne(const std::string& message, size_t frames) {
        // The frames argument must match the number of fragments the message is split into: too
        // few would leave frames queued for the next call, too many would ask for one that is not
        // there.
        if (manager.queueOutgoing(kChannel, false, const_cast<char*>(message.data()),
                                  static_cast<unsigned int>(message.size()), true) != 0) {
            return 0;
        }
        size_t wire = 0;
        for (size_t k = 0; k < frames; ++k) {
            // Each frame overwrites the last in out, so only its size is kept. A failure here can
            // leave later frames queued, which is why callers give up the whole run on a 0.
            if (!manager.getEncodedFrame(&out)) return 0;
            wire += out.size();
        }
        return wire;
    }

    bench::TlsPair tls;
    MessageRouter router;
    ChannelManager manager;
    IoBuffer out;  // The writer's reused output buffer.
    bool ok = false;
};

std::string gSuite, gVersion, gEvpCipher;  // What the handshake negotiated.

void BM_SendPath(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    SendSide side;
    if (!side.ok) {
        state.SkipWithError("TLS handshake failed");
        return;
    }
    gSuite = side.tls.cipher;
    gVersion = side.tls.version;
    const std::string message = bench::testMessage(size);
    // Worked out once, outside the timed loop, from the same fragment sizes that the raw
    // benchmarks seal.
    const size_t frames = bench::fragmentSizes(size).size();
    size_t wire = 0;
    for (auto _ : state) {
        const size_t n = side.sendOne(message, frames);
        if (n == 0) {
            state.SkipWithError("a message was not sent");
            return;
        }
        wire += n;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["frames"] = static_cast<double>(frames);
    // What this exceeds the message size by is the overhead of frame encoding and encryption.
    state.counters["wire_bytes_per_msg"] = static_cast<double>(wire) / state.iterations();
}

void BM_RawAeadEncrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    // This benchmark is registered first, so it usually finds no suite yet and makes a handshake
    // just to learn it. The temporary side is gone before timing starts.
    if (gSuite.empty()) {
        SendSide side;
        gSuite = side.tls.cipher;
        gVersion = side.tls.version;
    }
    bench::RawAead aead;
    if (!aead.init(gSuite, gVersion)) {
        state.SkipWithError("no EVP AEAD for the negotiated suite");
        return;
    }
    gEvpCipher = aead.cipherName();
    const std::string message = bench::testMessage(size);
    const std::vector<unsigned int> fragments = bench::fragmentSizes(size);
    // Room for the largest fragment's record; every seal reuses it, so no allocation is timed.
    std::vector<uint8_t> record(aead.recordLength(FRAME_MAX_FRAGMENT_SIZE));
    for (auto _ : state) {
        size_t offset = 0;
        for (unsigned int fragment : fragments) {
            aead.seal(reinterpret_cast<const uint8_t*>(message.data()) + offset, fragment,
                      record.data());
            offset += fragment;
        }
        // Nothing reads the sealed bytes, so this keeps the compiler from dropping the work.
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["frames"] = static_cast<double>(fragments.size());
}

// Both in turns on the same number of messages, timed separately: the ratio comes from here.
void BM_SendVsRawAead(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    SendSide side;
    bench::RawAead aead;
    if (!side.ok || !aead.init(side.tls.cipher, side.tls.version)) {
        state.SkipWithError("TLS handshake failed or no EVP AEAD for the suite");
        return;
    }
    gSuite = side.tls.cipher;
    gVersion = side.tls.version;
    gEvpCipher = aead.cipherName();
    const std::string message = bench::testMessage(size);
    const std::vector<unsigned int> fragments = bench::fragmentSizes(size);
    // Each turn covers 4 MiB but at least 4 messages, and the rounds add up to 256 MiB but number
    // at least 16. For 1 KiB that is 4096 messages in 64 rounds, for 1 MiB 4 messages in 64
    // rounds.
    const size_t messages = std::max<size_t>(4, (4u << 20) / size);
    const size_t rounds = std::max<size_t>(16, (256u << 20) / (messages * size));
    std::vector<uint8_t> record(aead.recordLength(FRAME_MAX_FRAGMENT_SIZE));
    double sendNs = 0, rawNs = 0;
    bool failed = false;
    for (auto _ : state) {
        for (size_t round = 0; round < rounds && !failed; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const auto start = std::chrono::steady_clock::now();
                // Swaps the order every round: send then raw in round 0, raw then send in round 1.
                // Neither side gains from always going first, and slow drift in machine speed
                // falls on both.
                if ((turn == 0) == (round % 2 == 0)) {
                    for (size_t m = 0; m < messages; ++m) {
                        // The turn runs on after a failure, but no new round starts and the
                        // timings are discarded below.
                        if (side.sendOne(message, fragments.size()) == 0) failed = true;
                    }
                    sendNs += std::chrono::duration<double, std::nano>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
                } else {
                    for (size_t m = 0; m < messages; ++m) {
                        size_t offset = 0;
                        for (unsigned int fragment : fragments) {
                            aead.seal(reinterpret_cast<const uint8_t*>(message.data()) + offset,
                                      fragment, record.data());
                            offset += fragment;
                        }
                    }
                    benchmark::DoNotOptimize(record.data());
                    rawNs += std::chrono::duration<double, std::nano>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
                }
            }
        }
    }
    if (failed) {
        state.SkipWithError("a message was not sent");
        return;
    }
    const double bytes = static_cast<double>(rounds * messages * size);
    // Bytes per nanosecond times 1000 is MB/s. Both sides handled equal bytes, so the ratio of
    // times is the ratio of speeds: 40 ms raw against 50 ms sending gives 0.8, printed as 80%.
    state.counters["send_MBps"] = bytes / sendNs * 1e3;
    state.counters["raw_MBps"] = bytes / rawNs * 1e3;
    state.counters["ratio"] = rawNs / sendNs;
}

const int64_t kSizes[] = {1024, 16 * 1024, 64 * 1024, 1024 * 1024};

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) b->Arg(size);
}

// Registration order is run order. The single iteration on the third line also puts
// "/iterations:1" into the run names, which summary needs to find them.
BENCHMARK(BM_RawAeadEncrypt)->Apply(sizes);
BENCHMARK(BM_SendPath)->Apply(sizes);
BENCHMARK(BM_SendVsRawAead)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond);

// SetBytesProcessed produces the bytes_per_second counter read here. A run that was filtered out
// yields 0 instead of an error.
double rate(const std::map<std::string, bench::RunResult>& runs, const std::string& name) {
    auto it = runs.find(name);
    if (it == runs.end()) return 0;
    auto c = it->second.counters.find("bytes_per_second");
    return c == it->second.counters.end() ? 0 : c->second;
}

void summary(const std::map<std::string, bench::RunResult>& runs) {
    printf("\nSend path vs raw AEAD encryption (%s, %s; EVP %s)\n", gVersion.c_str(),
           gSuite.c_str(), gEvpCipher.c_str());
    printf("%10s %14s %14s | %14s %14s %8s\n", "message", "send MB/s", "raw MB/s",
           "turns: send", "raw", "ratio");
    for (int64_t size : kSizes) {
        const std::string arg = "/" + std::to_string(size);
        auto turns = runs.find("BM_SendVsRawAead" + arg + "/iterations:1");
        // A size whose alternating run is absent gets no row, even if its separate runs exist.
        if (turns == runs.end()) continue;
        const std::map<std::string, double>& c = turns->second.counters;
        printf("%10lld %14s %14s | %14.1f %14.1f %7.1f%%\n", static_cast<long long>(size),
               bench::megabytes(rate(runs, "BM_SendPath" + arg)).c_str(),
               bench::megabytes(rate(runs, "BM_RawAeadEncrypt" + arg)).c_str(),
               c.at("send_MBps"), c.at("raw_MBps"), 100 * c.at("ratio"));
    }
    printf("(the ratio comes from the turns: both measured in alternation)\n");
}

}  // namespace

int main(int argc, char** argv) {
    bench::keepHeapMapped();
    bench::silenceLogs();
    return bench::runBenchmarks(argc, argv, summary);
}
