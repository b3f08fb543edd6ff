// The whole system through the public interface: the demo host on the library's process-wide
// object, the test phone doing the wireless setup over the host's RFCOMM socket and then TLS
// over loopback TCP.
// BM_SystemVideoToHostListener: the phone writes 1080p-sized access units; frames per second
// and the latency from the phone's write to the demo host's video listener.
// BM_SystemConnectToFirstFrame: from the phone's TCP connection to the first video frame at
// the host's listener (what a driver waits for before the phone's screen appears), beside a
// bare TLS handshake between the same two credentials over loopback, in the same run.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DemoHost.h"
#include "FrameRuns.h"
#include "IMiravo.h"
#include "MediaSinkScenario.h"
#include "MiravoFiles.h"
#include "RfcommPhoneLeg.h"
#include "TestCerts.h"
#include "TestPhone.h"
#include "VeskLog.h"

namespace {

// The demo host with the library's files, serving phones until the process ends.
class BenchSystem {
public:
    static BenchSystem& instance() {
        static BenchSystem system;
        return system;
    }

    bench::FrameClock clock;
    std::string socketPath;
    bool ok = false;

private:
    BenchSystem() {
        VeskUtil::SetLogSink([](const std::string&) {});
        VeskUtil::SetTraceSink([](const std::string&) {});
        socketPath = mFiles.file("rfcomm.sock");
        demohost::DemoHostOptions options;
        options.rfcommPath = socketPath;
        options.defaultsPath = mFiles.defaultsPath();
        options.userPath = mFiles.userPath();
        options.decode = false;  // The library's path, not the decoder's.
        options.sessions = 0;
        options.print = [](const std::string&) {};
        options.onVideoFrame = [this](size_t length) { clock.arrived(length); };
        mHost.reset(new demohost::DemoHost(libmiravo::IMiravo::instance(), options));
        std::string error;
        ok = mHost->open(&error);
        if (ok) mLoop = std::thread([this] { mHost->run(-1); });
    }
    ~BenchSystem() {
        if (mLoop.joinable()) {
            mHost->requestQuit();
            mLoop.join();
        }
        mHost.reset();
    }

    MiravoFiles mFiles{
        "[HuConfig]\nwifiInterface = lo\n[Display]\nwidth = 1920\nheight = 1080\n"
        "[Features]\naacSupport = false\n"};
    std::unique_ptr<demohost::DemoHost> mHost;
    std::thread mLoop;
};

struct SessionTiming {
    bool ok = false;
    double seconds = 0;  // First write to last frame at the listener.
    std::vector<int64_t> latencies;
    int64_t connectToFirstNs = 0;  // TCP connected to the first frame at the listener.
};

SessionTiming runSession(size_t frameBytes, size_t frames) {
    SessionTiming timing;
    BenchSystem& system = BenchSystem::instance();
    if (!system.ok) return timing;
    system.clock.begin(frameBytes);

    testphone::RfcommPhoneLeg rfcomm;
    std::string host, error;
    uint16_t port = 0;
    if (!rfcomm.connect(system.socketPath, &error) ||
        !rfcomm.waitForSetup(20000, &host, &port, &error)) {
        return timing;
    }

    testphone::MediaSinkScenarioConfig media;
    std::string unit = std::string("\x00\x00\x00\x01\x65\x88", 6);
    unit.resize(frameBytes, '\x5A');
    media.video.codecConfig = std::string("\x00\x00\x00\x01\x67\x42\x00\x28", 8);
    media.video.accessUnits.assign(frames, unit);
    media.timestampOf = [&](size_t index) {
        const int64_t now = bench::steadyNs();
        system.clock.written(index, now);
        return static_cast<uint64_t>(now);
    };
    const TestCertSet& certs = testCerts();
    testphone::TestPhoneConfig config;
    config.host = host;
    config.port = port;
    config.rootPem = certs.rootCertPem;
    config.certPem = certs.phone.certPem;
    config.keyPem = certs.phone.keyPem;
    config.pingCount = 0;
    config.sessionTimeoutMs = 120000;
    int64_t connectedNs = 0;
    config.logSink = [&connectedNs](const std::string& line) {
        if (line == "connected") connectedNs = bench::steadyNs();
    };
    testphone::TestPhone phone(config);
    phone.addServiceHandler(testphone::ServiceKind::MediaSink,
                            std::make_shared<testphone::MediaSinkScenario>(media));
    const testphone::TestPhoneResult result = phone.run();
    rfcomm.close();
    if (result.end != testphone::SessionEnd::ByeByeCompleted) return timing;

    bench::FrameClock::Session session;
    if (!system.clock.session(frames, &session)) return timing;
    timing.latencies = std::move(session.latencies);
    timing.seconds = session.seconds;
    timing.connectToFirstNs = session.firstArrivalNs - connectedNs;
    timing.ok = connectedNs != 0;
    return timing;
}

void BM_SystemVideoToHostListener(benchmark::State& state) {
    const size_t frameBytes = static_cast<size_t>(state.range(0));
    const size_t frames = 300;
    bench::FrameRuns runs;
    for (auto _ : state) {
        SessionTiming timing = runSession(frameBytes, frames);
        if (!timing.ok) {
            state.SkipWithError("session did not deliver every frame");
            break;
        }
        state.SetIterationTime(timing.seconds);
        runs.add(timing.seconds, timing.latencies, timing.latencies.size() * frameBytes);
    }
    runs.report(state);
}

// One TLS handshake over loopback TCP, the head unit's credentials on the client side (as
// on the link) and the phone's on the server side, both checking the peer against the root.
// Nanoseconds from the TCP connect to the client's handshake end; -1 on failure.
SSL_CTX* tlsContext(bool server, const TestCredential& own, const std::string& rootPem) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    auto load = [](const std::string& pem) {
        return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    };
    BIO* cert = load(own.certPem);
    X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    BIO* key = load(own.keyPem);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    BIO* root = load(rootPem);
    X509* rootCert = PEM_read_bio_X509(root, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x509);
    SSL_CTX_use_PrivateKey(ctx, pkey);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), rootCert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    X509_free(rootCert);
    EVP_PKEY_free(pkey);
    X509_free(x509);
    BIO_free(root);
    BIO_free(key);
    BIO_free(cert);
    return ctx;
}

int64_t bareHandshakeNs() {
    ::signal(SIGPIPE, SIG_IGN);  // A peer that closed first must not end the process.
    const TestCertSet& certs = testCerts();
    SSL_CTX* serverCtx = tlsContext(true, certs.phone, certs.rootCertPem);
    SSL_CTX* clientCtx = tlsContext(false, certs.headUnit, certs.rootCertPem);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int64_t result = -1;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        std::thread server([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            SSL* ssl = SSL_new(serverCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char byte;
                SSL_read(ssl, &byte, 1);  // Until the client closes.
            }
            SSL_free(ssl);
            ::close(fd);
        });
        const int64_t start = bench::steadyNs();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            SSL* ssl = SSL_new(clientCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1) result = bench::steadyNs() - start;
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::close(fd);
        server.join();
    }
    ::close(listener);
    SSL_CTX_free(clientCtx);
    SSL_CTX_free(serverCtx);
    return result;
}

void BM_SystemConnectToFirstFrame(benchmark::State& state) {
    std::vector<int64_t> firstFrame;
    std::vector<int64_t> handshakes;
    for (auto _ : state) {
        SessionTiming timing = runSession(40 * 1024, 1);
        const int64_t handshake = bareHandshakeNs();
        if (!timing.ok || handshake < 0) {
            state.SkipWithError("session or handshake failed");
            break;
        }
        state.SetIterationTime(static_cast<double>(timing.connectToFirstNs) / 1e9);
        firstFrame.push_back(timing.connectToFirstNs);
        handshakes.push_back(handshake);
    }
    state.counters["connect_to_first_frame_p50_ms"] = bench::percentile(firstFrame, 0.5) / 1e6;
    state.counters["connect_to_first_frame_max_ms"] = bench::percentile(firstFrame, 1.0) / 1e6;
    state.counters["bare_tls_handshake_p50_ms"] = bench::percentile(handshakes, 0.5) / 1e6;
    state.counters["bare_tls_handshake_max_ms"] = bench::percentile(handshakes, 1.0) / 1e6;
}

}  // namespace

// 1080p access units: a P picture, a typical IDR and a large IDR.
BENCHMARK(BM_SystemVideoToHostListener)
    ->Arg(40 * 1024)
    ->Arg(150 * 1024)
    ->Arg(400 * 1024)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SystemConnectToFirstFrame)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
