// Receive path of the link core: decode, in-place decryption, reassembly and routing to an
// endpoint that does nothing, for messages of 1 KiB to 4 MiB in real TLS records (sealed
// by a server-role TLS object after a real handshake), against the raw EVP AEAD
// decryption of the same cipher over the same number of records and bytes. Also counts the
// heap allocations of each received message.
//
// The received frames are prepared ahead in batches of about 8 MiB (standing in for the
// reader thread's buffer allocation and socket read); a benchmark iteration is one message.
// A cache-hot variant of the ratio takes each frame just after it was copied into its
// buffer, as the reader hands it on right after its socket read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "BenchLink.h"
#include "ChannelManager.h"
#include "MessageRouter.h"

namespace {

constexpr uint8_t kChannel = 3;
constexpr uint8_t kService = 1;
constexpr size_t kBatchBytes = 8u << 20;

// The link core's receiving side with the head unit's TLS wrapper installed.
struct ReceiveSide {
    ReceiveSide() {
        ok = tls.handshake();
        manager.init(&router);
        router.init(&manager);
        router.registerService(&endpoint);
        router.setupMapping(kService, kChannel);
        manager.registerChannel(kChannel, 0);
        endpoint.onChannelOpened(kChannel);
        router.setSslWrapper(&tls.client);
    }
    ~ReceiveSide() {
        router.shutdown();
        manager.shutdown();
    }

    bench::TlsPair tls;
    MessageRouter router;
    ChannelManager manager;
    bench::NullEndpoint endpoint{kService, &router};
    bool ok = false;
};

// Received frames, each in a buffer of exactly its size, as the reader hands them on.
struct FrameBatch {
    // Seals `messages` copies of `message` with the phone's wrapper.
    bool fill(ReceiveSide* side, const std::string& message, size_t messages) {
        frames.clear();
        next = 0;
        for (size_t m = 0; m < messages; ++m) {
            std::vector<std::string> wire =
                bench::encodeMessage(kChannel, message, false, &side->tls.server);
            if (wire.empty()) return false;
            perMessage = wire.size();
            for (const std::string& bytes : wire) {
                auto buffer = std::make_shared<IoBuffer>(static_cast<unsigned int>(bytes.size()));
                memcpy(buffer->data, bytes.data(), bytes.size());
                frames.push_back(std::move(buffer));
            }
        }
        return true;
    }
    bool exhausted() const { return next >= frames.size(); }

    std::vector<std::shared_ptr<IoBuffer>> frames;  // Oldest first.
    size_t perMessage = 0;                          // Frames per message.
    size_t next = 0;                                // Next frame to hand on.
};

size_t messagesPerBatch(size_t size) {
    const size_t n = kBatchBytes / size;
    return n < 4 ? 4 : n;
}

std::string gSuite, gVersion, gEvpCipher;  // What the handshakes negotiated.

void BM_ReceivePath(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    ReceiveSide side;
    if (!side.ok) {
        state.SkipWithError("TLS handshake failed");
        return;
    }
    gSuite = side.tls.cipher;
    gVersion = side.tls.version;
    const std::string message = bench::testMessage(size);
    FrameBatch batch;
    bool failed = false;
    for (auto _ : state) {
        if (batch.exhausted()) {
            state.PauseTiming();
            failed = !batch.fill(&side, message, messagesPerBatch(size));
            state.ResumeTiming();
            if (failed) break;
        }
        for (size_t k = 0; k < batch.perMessage; ++k) {
            std::shared_ptr<IoBuffer>& frame = batch.frames[batch.next++];
            if (side.manager.queueIncoming(frame) != 0) failed = true;
            frame.reset();
        }
        if (failed) break;
    }
    if (failed) {
        state.SkipWithError("a frame was refused or a batch could not be sealed");
        return;
    }
    if (side.endpoint.messages != static_cast<uint64_t>(state.iterations()) ||
        side.endpoint.bytes != side.endpoint.messages * size) {
        state.SkipWithError("the endpoint did not get every message whole");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["frames"] = static_cast<double>(batch.perMessage);
}

void BM_RawAeadDecrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    if (gSuite.empty()) {
        ReceiveSide side;  // Learns the negotiated suite.
        gSuite = side.tls.cipher;
        gVersion = side.tls.version;
    }
    bench::RawAead aead;
    if (!aead.init(gSuite, gVersion)) {
        state.SkipWithError("no EVP AEAD for the negotiated suite");
        return;
    }
    gEvpCipher = aead.cipherName();

    // The same records as the receive path sees, one per fragment, in a batch of the same
    // size, each opened in place like the link decrypts a frame in its own buffer.
    const std::string message = bench::testMessage(size);
    const std::vector<unsigned int> fragments = bench::fragmentSizes(size);
    const size_t messages = messagesPerBatch(size);
    std::vector<std::vector<uint8_t>> records;
    auto seal = [&] {
        records.clear();
        aead.resetSequence();
        for (size_t m = 0; m < messages; ++m) {
            size_t offset = 0;
            for (unsigned int fragment : fragments) {
                std::vector<uint8_t> record(aead.recordLength(fragment));
                aead.seal(reinterpret_cast<const uint8_t*>(message.data()) + offset, fragment,
                          record.data());
                records.push_back(std::move(record));
                offset += fragment;
            }
        }
    };
    size_t next = 0;
    bool failed = false;
    seal();
    for (auto _ : state) {
        if (next == records.size()) {
            state.PauseTiming();
            seal();
            next = 0;
            state.ResumeTiming();
        }
        for (size_t k = 0; k < fragments.size(); ++k, ++next) {
            std::vector<uint8_t>& record = records[next];
            if (!aead.open(record.data(), record.size(), record.data() + aead.headerLength())) {
                failed = true;
            }
        }
    }
    if (failed) {
        state.SkipWithError("a record did not open");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["frames"] = static_cast<double>(fragments.size());
}

// Receive path and raw AEAD in turns on equal batches, timed separately, so that both see
// the same machine load: the ratio comes from here. Cold: the batch (4 MiB) was sealed
// before it is taken, so each frame comes from far out in the caches. Hot: each frame is
// copied into a buffer of its own just before it is taken, as after a socket read, and
// only the taking is timed.
void receiveVsRawAead(benchmark::State& state, bool hot) {
    const size_t size = static_cast<size_t>(state.range(0));
    ReceiveSide side;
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
    const size_t messages = std::max<size_t>(4, (4u << 20) / size);
    const size_t rounds = std::max<size_t>(16, (256u << 20) / (messages * size));
    FrameBatch batch;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> record(aead.recordLength(FRAME_MAX_FRAGMENT_SIZE));  // Hot: just read.
    using Clock = std::chrono::steady_clock;
    double receiveNs = 0, rawNs = 0;
    bool failed = false;
    for (auto _ : state) {
        for (size_t round = 0; round < rounds && !failed; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == (round % 2 == 0)) {
                    failed = !batch.fill(&side, message, messages) || failed;
                    if (!hot) {
                        const auto start = Clock::now();
                        for (std::shared_ptr<IoBuffer>& frame : batch.frames) {
                            if (side.manager.queueIncoming(frame) != 0) failed = true;
                            frame.reset();
                        }
                        receiveNs +=
                            std::chrono::duration<double, std::nano>(Clock::now() - start).count();
                        continue;
                    }
                    for (std::shared_ptr<IoBuffer>& sealed : batch.frames) {
                        auto frame = std::make_shared<IoBuffer>(sealed->size());
                        memcpy(frame->data, sealed->data, sealed->size());
                        sealed.reset();
                        const auto start = Clock::now();
                        if (side.manager.queueIncoming(frame) != 0) failed = true;
                        frame.reset();
                        receiveNs +=
                            std::chrono::duration<double, std::nano>(Clock::now() - start).count();
                    }
                } else {
                    records.clear();
                    aead.resetSequence();
                    for (size_t m = 0; m < messages; ++m) {
                        size_t offset = 0;
                        for (unsigned int fragment : fragments) {
                            std::vector<uint8_t> sealed(aead.recordLength(fragment));
                            aead.seal(reinterpret_cast<const uint8_t*>(message.data()) + offset,
                                      fragment, sealed.data());
                            records.push_back(std::move(sealed));
                            offset += fragment;
                        }
                    }
                    if (!hot) {
                        const auto start = Clock::now();
                        for (std::vector<uint8_t>& sealed : records) {
                            if (!aead.open(sealed.data(), sealed.size(),
                                           sealed.data() + aead.headerLength())) {
                                failed = true;
                            }
                        }
                        rawNs +=
                            std::chrono::duration<double, std::nano>(Clock::now() - start).count();
                        continue;
                    }
                    for (std::vector<uint8_t>& sealed : records) {
                        memcpy(record.data(), sealed.data(), sealed.size());
                        const auto start = Clock::now();
                        if (!aead.open(record.data(), sealed.size(),
                                       record.data() + aead.headerLength())) {
                            failed = true;
                        }
                        rawNs +=
                            std::chrono::duration<double, std::nano>(Clock::now() - start).count();
                    }
                }
            }
        }
    }
    const double bytes = static_cast<double>(rounds * messages * size);
    if (failed || side.endpoint.bytes != bytes) {
        state.SkipWithError("a frame was refused or a record did not open");
        return;
    }
    state.counters["receive_MBps"] = bytes / receiveNs * 1e3;
    state.counters["raw_MBps"] = bytes / rawNs * 1e3;
    state.counters["ratio"] = rawNs / receiveNs;
}

void BM_ReceiveVsRawAead(benchmark::State& state) {
    receiveVsRawAead(state, false);
}
void BM_ReceiveVsRawAeadHot(benchmark::State& state) {
    receiveVsRawAead(state, true);
}

// Heap allocations between handing the first frame of a message to queueIncoming and the
// endpoint's return, and whether the message reached the endpoint in its received buffer.
void BM_ReceiveAllocations(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    ReceiveSide side;
    if (!side.ok) {
        state.SkipWithError("TLS handshake failed");
        return;
    }
    const std::string message = bench::testMessage(size);
    FrameBatch batch;
    uint64_t news = 0, newBytes = 0, openssl = 0, inPlace = 0, joinedBuffers = 0;
    bool failed = false;
    for (auto _ : state) {
        if (batch.exhausted()) {
            state.PauseTiming();
            failed = !batch.fill(&side, message, messagesPerBatch(size) / 4 + 1);
            state.ResumeTiming();
            if (failed) break;
        }
        const IoBuffer* firstBuffer = batch.frames[batch.next].get();
        std::vector<const IoBuffer*> received;
        for (size_t k = 0; k < batch.perMessage; ++k) {
            received.push_back(batch.frames[batch.next + k].get());
        }
        const bench::AllocationCount before = bench::allocationCount();
        for (size_t k = 0; k < batch.perMessage; ++k) {
            std::shared_ptr<IoBuffer>& frame = batch.frames[batch.next++];
            if (side.manager.queueIncoming(frame) != 0) failed = true;
            frame.reset();
        }
        const bench::AllocationCount after = bench::allocationCount();
        news += after.operatorNew - before.operatorNew;
        newBytes += after.operatorNewBytes - before.operatorNewBytes;
        openssl += after.openssl - before.openssl;
        if (side.endpoint.last == firstBuffer) ++inPlace;
        bool fresh = true;
        for (const IoBuffer* b : received) fresh = fresh && side.endpoint.last != b;
        if (fresh) ++joinedBuffers;
        if (failed) break;
    }
    if (failed) {
        state.SkipWithError("a frame was refused");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["new_per_msg"] = static_cast<double>(news) / n;
    state.counters["new_bytes_per_msg"] = static_cast<double>(newBytes) / n;
    state.counters["openssl_allocs_per_msg"] =
        bench::countsOpensslAllocations() ? static_cast<double>(openssl) / n : -1;
    state.counters["in_place"] = static_cast<double>(inPlace) / n;
    state.counters["joined_buffer"] = static_cast<double>(joinedBuffers) / n;
    state.counters["frames"] = static_cast<double>(batch.perMessage);
}

const int64_t kSizes[] = {1024, 16 * 1024, 64 * 1024, 256 * 1024, 1024 * 1024, 4096 * 1024};

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) b->Arg(size);
}

BENCHMARK(BM_RawAeadDecrypt)->Apply(sizes);
BENCHMARK(BM_ReceivePath)->Apply(sizes);
// A fixed number of messages, for instruction counts (valgrind --tool=callgrind with
// --benchmark_filter=iterations:32).
BENCHMARK(BM_ReceivePath)->Apply(sizes)->Iterations(32);
BENCHMARK(BM_ReceiveVsRawAead)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveVsRawAeadHot)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond);
// 16128 bytes: the largest unfragmented message.
BENCHMARK(BM_ReceiveAllocations)
    ->Arg(1024)
    ->Arg(16128)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Arg(256 * 1024)
    ->Arg(1024 * 1024)
    ->Iterations(2000);
BENCHMARK(BM_ReceiveAllocations)->Arg(4096 * 1024)->Iterations(200);

// The run of `name` with argument `size`, whatever its iteration count.
const bench::RunResult* findRun(const std::map<std::string, bench::RunResult>& runs,
                                const std::string& name, int64_t size) {
    const std::string prefix = name + "/" + std::to_string(size) + "/";
    auto it = runs.lower_bound(prefix);
    if (it == runs.end() || it->first.compare(0, prefix.size(), prefix) != 0) return nullptr;
    return &it->second;
}

double rate(const std::map<std::string, bench::RunResult>& runs, const std::string& name) {
    auto it = runs.find(name);
    if (it == runs.end()) return 0;
    auto c = it->second.counters.find("bytes_per_second");
    return c == it->second.counters.end() ? 0 : c->second;
}

// "met" or "MISSED" against the target ratio for `size`; "-" where there is none (below
// 16 KiB, above 1 MiB, and at 16 KiB when `at16k` is 0).
const char* verdict(int64_t size, double ratio, double at16k, double from64k) {
    const double target = size < 16 * 1024 || size > 1024 * 1024 ? 0
                          : size < 64 * 1024                     ? at16k
                                                                 : from64k;
    if (target == 0) return "-";
    return ratio >= target ? "met" : "MISSED";
}

void summary(const std::map<std::string, bench::RunResult>& runs) {
    printf("\nReceive path vs raw AEAD decryption (%s, %s; EVP %s)\n", gVersion.c_str(),
           gSuite.c_str(), gEvpCipher.c_str());
    printf("%10s %14s %14s | %14s %14s %8s  %s\n", "message", "receive MB/s", "raw MB/s",
           "turns: receive", "raw", "ratio", "target (16 KiB: 70%, 64 KiB to 1 MiB: 75%)");
    for (int64_t size : kSizes) {
        const std::string arg = "/" + std::to_string(size);
        const double receive = rate(runs, "BM_ReceivePath" + arg);
        const double raw = rate(runs, "BM_RawAeadDecrypt" + arg);
        auto turns = runs.find("BM_ReceiveVsRawAead" + arg + "/iterations:1");
        if (turns == runs.end()) continue;
        const std::map<std::string, double>& c = turns->second.counters;
        const double ratio = c.at("ratio");
        printf("%10lld %14s %14s | %14.1f %14.1f %7.1f%%  %s\n", static_cast<long long>(size),
               bench::megabytes(receive).c_str(), bench::megabytes(raw).c_str(),
               c.at("receive_MBps"), c.at("raw_MBps"), 100 * ratio,
               verdict(size, ratio, 0.70, 0.75));
    }
    printf("(the ratio comes from the turns: both measured in alternation on equal batches)\n");
    printf("\nCache-hot: each frame (record) taken just after it was copied in, as after a read\n");
    printf("%10s %14s %14s %8s  %s\n", "message", "receive MB/s", "raw MB/s", "ratio",
           "target (64 KiB to 1 MiB: 85%)");
    for (int64_t size : kSizes) {
        auto turns = runs.find("BM_ReceiveVsRawAeadHot/" + std::to_string(size) + "/iterations:1");
        if (turns == runs.end()) continue;
        const std::map<std::string, double>& c = turns->second.counters;
        const double ratio = c.at("ratio");
        printf("%10lld %14.1f %14.1f %7.1f%%  %s\n", static_cast<long long>(size),
               c.at("receive_MBps"), c.at("raw_MBps"), 100 * ratio, verdict(size, ratio, 0, 0.85));
    }
    printf("\nHeap allocations per received message (operator new; OpenSSL's own separately)\n");
    printf("%10s %7s %8s %12s %14s %9s %14s\n", "message", "frames", "new", "new bytes",
           "OpenSSL allocs", "in place", "joined buffer");
    for (int64_t size : {int64_t{1024}, int64_t{16128}, int64_t{16384}, int64_t{65536},
                         int64_t{256 * 1024}, int64_t{1024 * 1024}, int64_t{4096 * 1024}}) {
        const bench::RunResult* run = findRun(runs, "BM_ReceiveAllocations", size);
        if (run == nullptr) continue;
        const std::map<std::string, double>& c = run->counters;
        printf("%10lld %7.0f %8.2f %12.1f %14.2f %8.0f%% %13.0f%%\n", static_cast<long long>(size),
               c.at("frames"), c.at("new_per_msg"), c.at("new_bytes_per_msg"),
               c.at("openssl_allocs_per_msg"), 100 * c.at("in_place"),
               100 * c.at("joined_buffer"));
    }
    printf("(in place: the endpoint got the buffer the frame was read into, so no byte was\n"
           " copied by the link core; joined buffer: a fragmented message arrived in one new\n"
           " buffer of its total length, the one copy of its bytes)\n");
}

}  // namespace

int main(int argc, char** argv) {
    bench::keepHeapMapped();
    bench::silenceLogs();
    return bench::runBenchmarks(argc, argv, summary);
}
