// Receive path of video: the test phone writes access units over TLS on loopback TCP, the
// head unit decrypts, reassembles and routes them to the video sink's zero-copy callback,
// which acknowledges each at once (max unacked 4, as the head unit advertises it).
// Reports frames per second over the data phase and the latency from the phone's write to
// the callback, for access units of typical 1080p sizes.
// BM_VideoHostListener runs the same session through the integration layer's video adapter:
// work queue, the host's video listener, acknowledgement when it returns; the latency is
// from the phone's write to the listener call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FrameRuns.h"
#include "IVideoListener.h"
#include "IVideoSinkCallbacks.h"
#include "LinuxVideoSink.h"
#include "MediaSinkScenario.h"
#include "MessageRouter.h"
#include "MiravoConfigImpl.h"
#include "MiravoSettings.h"
#include "TestCerts.h"
#include "TestHeadUnit.h"
#include "TestPhone.h"
#include "VeskLog.h"
#include "VeskReceiver.h"
#include "VideoSink.h"
#include "VideoSinkCallbackDoubles.h"

namespace {

struct SessionTiming {
    bool ok = false;
    double seconds = 0;              // First write to last callback.
    std::vector<int64_t> latencies;  // Per frame, ns.
    uint64_t bytes = 0;
};

// Acknowledges every frame at once and clocks its arrival.
class TimingVideoCallbacks : public NullVideoSinkCallbacks {
public:
    TimingVideoCallbacks(VideoSink* sink, bench::FrameClock* clock) : mSink(sink), mClock(clock) {}

    void dataAvailableCallback(int sessionId, uint64_t, const std::shared_ptr<IoBuffer>&,
                               unsigned char*, unsigned int length) override {
        mClock->arrived(length);
        mSink->ackFrames(sessionId,
                         std::vector<uint64_t>{static_cast<uint64_t>(bench::steadyNs())});
    }

private:
    VideoSink* const mSink;           // Unowned; acknowledges frames.
    bench::FrameClock* const mClock;  // Unowned.
};

// The host's video listener: clocks the arrival of every frame (the adapter keeps the order).
class TimingVideoListener final : public libmiravo::IVideoListener {
public:
    explicit TimingVideoListener(bench::FrameClock* clock) : mClock(clock) {}

    void onStreamStart(const libmiravo::VideoStreamInfo*) override {}
    void onStreamStop(const libmiravo::VideoStreamInfo*) override {}
    void onStreamData(const libmiravo::VideoStreamInfo*, const uint8_t*, uint32_t length) override {
        mClock->arrived(length);
    }

private:
    bench::FrameClock* const mClock;  // Unowned.
};

// `throughAdapter`: the integration layer's video adapter and a host listener in place of
// the bare endpoint callbacks.
SessionTiming runSession(size_t frameBytes, size_t frames, bool throughAdapter = false) {
    SessionTiming timing;
    const TestCertSet& certs = testCerts();
    bench::FrameClock clock;
    clock.begin(frameBytes);
    std::shared_ptr<TimingVideoCallbacks> video;
    TimingVideoListener listener(&clock);
    libmiravo::MiravoConfigImpl config;
    std::unique_ptr<libmiravo::LinuxVideoSink> adapter;

    TestHeadUnitConfig huConfig;
    huConfig.rootPem = certs.rootCertPem;
    huConfig.certPem = certs.headUnit.certPem;
    huConfig.keyPem = certs.headUnit.keyPem;
    if (throughAdapter) {
        huConfig.buildEndpoints = [&](const std::shared_ptr<VeskReceiver>& receiver) {
            libmiravo::MiravoSettings settings;
            settings.mDisplayWidth = 1920;
            settings.mDisplayHeight = 1080;
            adapter.reset(
                new libmiravo::LinuxVideoSink(receiver, 1, settings, config, nullptr, &listener));
            adapter->init();
            return [&] { adapter->shutdown(); };
        };
    } else {
        huConfig.onReceiverBuilt = [&](VeskReceiver& receiver) {
            for (int id = 1; id < 255 && !video; ++id) {
                if (auto* sink = dynamic_cast<VideoSink*>(receiver.router().endpoint(id))) {
                    video = std::make_shared<TimingVideoCallbacks>(sink, &clock);
                    sink->setCallbacks(video);
                }
            }
        };
    }
    TestHeadUnit headUnit(huConfig);
    std::string error;
    if (!headUnit.listen(&error)) return timing;
    std::thread huThread([&] { headUnit.run(); });

    testphone::MediaSinkScenarioConfig media;
    // A start code and an IDR-like header, then filler of the access unit's size.
    std::string unit = std::string("\x00\x00\x00\x01\x65\x88", 6);
    unit.resize(frameBytes, '\x5A');
    media.video.codecConfig = std::string("\x00\x00\x00\x01\x67\x42\x00\x28", 8);
    media.video.accessUnits.assign(frames, unit);
    media.timestampOf = [&](size_t index) {
        const int64_t now = bench::steadyNs();
        clock.written(index, now);
        return static_cast<uint64_t>(now);
    };
    auto scenario = std::make_shared<testphone::MediaSinkScenario>(media);

    testphone::TestPhoneConfig phoneConfig;
    phoneConfig.port = headUnit.port();
    phoneConfig.rootPem = certs.rootCertPem;
    phoneConfig.certPem = certs.phone.certPem;
    phoneConfig.keyPem = certs.phone.keyPem;
    phoneConfig.pingCount = 0;
    phoneConfig.sessionTimeoutMs = 120000;
    phoneConfig.logSink = [](const std::string&) {};
    testphone::TestPhone phone(phoneConfig);
    phone.addServiceHandler(testphone::ServiceKind::MediaSink, scenario);
    testphone::TestPhoneResult result = phone.run();
    headUnit.stop();
    huThread.join();

    if (result.end != testphone::SessionEnd::ByeByeCompleted) return timing;
    if (!throughAdapter && !video) return timing;
    bench::FrameClock::Session session;
    if (!clock.session(frames, &session)) return timing;
    timing.latencies = std::move(session.latencies);
    timing.seconds = session.seconds;
    timing.bytes = static_cast<uint64_t>(frames) * frameBytes;
    timing.ok = true;
    return timing;
}

// Arg: access unit size in bytes.
void runVideoBenchmark(benchmark::State& state, bool throughAdapter) {
    VeskUtil::SetLogSink([](const std::string&) {});
    const size_t frameBytes = static_cast<size_t>(state.range(0));
    const size_t frames = 300;
    bench::FrameRuns runs;
    for (auto _ : state) {
        SessionTiming timing = runSession(frameBytes, frames, throughAdapter);
        if (!timing.ok) {
            state.SkipWithError("session did not deliver every frame");
            break;
        }
        state.SetIterationTime(timing.seconds);
        runs.add(timing.seconds, timing.latencies, timing.bytes);
    }
    VeskUtil::SetLogSink(VeskUtil::LogSink());
    runs.report(state);
}

void BM_VideoReceivePath(benchmark::State& state) {
    runVideoBenchmark(state, false);
}

void BM_VideoHostListener(benchmark::State& state) {
    runVideoBenchmark(state, true);
}

}  // namespace

// 1080p access units: a P picture, a typical IDR and a large IDR.
BENCHMARK(BM_VideoReceivePath)
    ->Arg(40 * 1024)
    ->Arg(150 * 1024)
    ->Arg(400 * 1024)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_VideoHostListener)
    ->Arg(40 * 1024)
    ->Arg(150 * 1024)
    ->Arg(400 * 1024)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
