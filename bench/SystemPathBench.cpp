// The whole system through the public interface: the demo host on the library's process-wide
// object, the test phone doing the wireless setup over the host's RFCOMM socket and then TLS
// over loopback TCP.
// BM_SystemVideoToHostListener: the phone writes 1080p-sized access units; frames per second
// and the latency from the phone's write to the demo host's video listener.
// BM_SystemConnectToFirstFrame: from the phone's TCP connection to the first video frame at
// the host's listener (what a driver waits for before the phone's screen appears), each
// session against a demo host in a fresh process as at car start, alternating with a bare TLS
// handshake between the same credential files over loopback (its head-unit side in a fresh
// process too, and once more with both sides in this process); with the median of each phase.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// A codec configuration and `frames` access units of `frameBytes` each: the start of an IDR
// slice, then filler.
testphone::MediaSinkScenarioConfig fillerVideo(size_t frameBytes, size_t frames) {
    testphone::MediaSinkScenarioConfig media;
    std::string unit = std::string("\x00\x00\x00\x01\x65\x88", 6);
    unit.resize(frameBytes, '\x5A');
    media.video.codecConfig = std::string("\x00\x00\x00\x01\x67\x42\x00\x28", 8);
    media.video.accessUnits.assign(frames, unit);
    return media;
}

// The phone with the test credentials for the head unit at `host`:`port`, sending no pings.
testphone::TestPhoneConfig phoneConfig(const std::string& host, uint16_t port, int timeoutMs) {
    const TestCertSet& certs = testCerts();
    testphone::TestPhoneConfig config;
    config.host = host;
    config.port = port;
    config.rootPem = certs.rootCertPem;
    config.certPem = certs.phone.certPem;
    config.keyPem = certs.phone.keyPem;
    config.pingCount = 0;
    config.sessionTimeoutMs = timeoutMs;
    return config;
}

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

    testphone::MediaSinkScenarioConfig media = fillerVideo(frameBytes, frames);
    media.timestampOf = [&](size_t index) {
        const int64_t now = bench::steadyNs();
        system.clock.written(index, now);
        return static_cast<uint64_t>(now);
    };
    testphone::TestPhoneConfig config = phoneConfig(host, port, 120000);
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

// ---------------------------------------------------------------------------------------------
// Connect to first frame, as at car start: every session runs against a demo host in a fresh
// process of this executable (--host-process), beside a bare TLS handshake whose head-unit
// side also runs in a fresh process (--bare-client); the phone's side of both stays here,
// warm, as a phone's is. The monotonic clock is the same in every process.

std::string gSelf;  // This executable, for the child processes.

// A child of this executable with `args`; its standard output is `*out` (read end).
pid_t spawnSelf(const std::vector<std::string>& args, int* out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(gSelf.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, gSelf.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

// One line from `fd` within `timeoutMs`; false at the end of the stream or on timeout.
bool readLine(int fd, int timeoutMs, std::string* line) {
    line->clear();
    const int64_t deadline = bench::steadyNs() + int64_t{timeoutMs} * 1000000;
    for (;;) {
        const int64_t left = (deadline - bench::steadyNs()) / 1000000;
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
        char c;
        if (::read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
}

bool reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readWhole(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, n);
    std::fclose(file);
    return text;
}

SSL_CTX* tlsContext(bool server, const std::string& certPem, const std::string& keyPem,
                    const std::string& rootPem) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    auto load = [](const std::string& pem) {
        return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    };
    BIO* cert = load(certPem);
    X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    BIO* key = load(keyPem);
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

// The phone's side of the bare handshakes: a TLS server on loopback, one client at a time.
class BarePhone {
public:
    BarePhone() {
        ::signal(SIGPIPE, SIG_IGN);  // A peer that closed first must not end the process.
        const TestCertSet& certs = testCerts();
        mCtx = tlsContext(true, certs.phone.certPem, certs.phone.keyPem, certs.rootCertPem);
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(mListener, 1) == 0 &&
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~BarePhone() {
        ::close(mListener);
        SSL_CTX_free(mCtx);
    }
    // Serves one handshake on its own thread; the thread ends when the client closes.
    std::thread serveOne() {
        return std::thread([this] {
            const int fd = ::accept(mListener, nullptr, nullptr);
            if (fd < 0) return;
            SSL* ssl = SSL_new(mCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char byte;
                SSL_read(ssl, &byte, 1);  // Until the client closes.
            }
            SSL_free(ssl);
            ::close(fd);
        });
    }

    uint16_t port = 0;

private:
    SSL_CTX* mCtx = nullptr;
    int mListener = -1;
};

// The head unit's side: a context from the credential files, then nanoseconds from the TCP
// connect to the end of the handshake; -1 on failure.
int64_t bareClientHandshake(uint16_t port, const std::string& certPem, const std::string& keyPem,
                            const std::string& rootPem, std::string* version) {
    SSL_CTX* ctx = tlsContext(false, certPem, keyPem, rootPem);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int64_t result = -1;
    const int64_t start = bench::steadyNs();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            result = bench::steadyNs() - start;
            *version = SSL_get_version(ssl);
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    return result;
}

// Child: one bare handshake with the credential files, its time on standard output.
int bareClientProcess(const std::string& port, const std::string& certPath,
                      const std::string& keyPath, const std::string& rootPath) {
    std::string version;
    const int64_t ns =
        bareClientHandshake(static_cast<uint16_t>(std::stoi(port)), readWhole(certPath),
                            readWhole(keyPath), readWhole(rootPath), &version);
    std::printf("%lld %s\n", static_cast<long long>(ns), version.c_str());
    return ns < 0 ? 1 : 0;
}

// Both sides here, in this warm process (contexts made before the connect).
int64_t bareWarmHandshakeNs(BarePhone& phone) {
    const TestCertSet& certs = testCerts();
    std::thread server = phone.serveOne();
    std::string version;
    const int64_t ns = bareClientHandshake(phone.port, certs.headUnit.certPem,
                                           certs.headUnit.keyPem, certs.rootCertPem, &version);
    server.join();
    return ns;
}

int64_t bareFreshHandshakeNs(BarePhone& phone, const MiravoFiles& files) {
    std::thread server = phone.serveOne();
    int out = -1;
    const pid_t pid =
        spawnSelf({"--bare-client", std::to_string(phone.port), files.file("creds/cert.pem"),
                   files.file("creds/key.pem"), files.file("creds/root.pem")},
                  &out);
    std::string line;
    const bool read = pid > 0 && readLine(out, 20000, &line);
    if (out >= 0) ::close(out);
    const bool ok = pid > 0 && reap(pid) && read;
    server.join();
    long long ns = -1;
    char version[16] = {0};
    if (!ok || std::sscanf(line.c_str(), "%lld %15s", &ns, version) != 2 ||
        std::string(version) != "TLSv1.3") {
        return -1;
    }
    return ns;
}

// Child: a demo host on the library, as at car start, serving one phone; every library line
// and the first video frame of `frameBytes` go to the timeline file with their time.
int hostProcess(const std::string& rfcommPath, const std::string& defaultsPath,
                const std::string& userPath, const std::string& timelinePath, size_t frameBytes) {
    const int timeline =
        ::open(timelinePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (timeline < 0) return 1;
    auto note = [timeline](const std::string& text) {
        std::string line = std::to_string(bench::steadyNs()) + " " + text;
        for (char& c : line) {
            if (c == '\n') c = ' ';
        }
        line.push_back('\n');
        const ssize_t ignored = ::write(timeline, line.data(), line.size());
        (void)ignored;
    };
    VeskUtil::SetLogSink(note);
    VeskUtil::SetTraceSink(note);
    std::atomic<bool> seen{false};
    demohost::DemoHostOptions options;
    options.rfcommPath = rfcommPath;
    options.defaultsPath = defaultsPath;
    options.userPath = userPath;
    options.decode = false;
    options.sessions = 1;
    options.print = [](const std::string&) {};
    options.onVideoFrame = [&](size_t length) {
        if (length == frameBytes && !seen.exchange(true)) note("=first frame");
    };
    int status = 1;
    {
        demohost::DemoHost host(libmiravo::IMiravo::instance(), options);
        std::string error;
        if (host.open(&error)) {
            std::printf("ready\n");
            std::fflush(stdout);
            host.run(-1);
            status = 0;
        }
    }
    VeskUtil::SetLogSink(nullptr);
    VeskUtil::SetTraceSink(nullptr);
    ::close(timeline);
    return status;
}

// Times (ns) of the first timeline line after `after` that begins with `text`; 0 if none.
struct Timeline {
    std::vector<std::pair<int64_t, std::string>> lines;

    int64_t first(const std::string& text, int64_t after = 0, int nth = 1) const {
        for (const auto& line : lines) {
            if (line.first >= after && line.second.compare(0, text.size(), text) == 0 &&
                --nth == 0) {
                return line.first;
            }
        }
        return 0;
    }
};

Timeline parseTimeline(const std::string& text) {
    Timeline timeline;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t space = line.find(' ');
        if (space != std::string::npos) {
            timeline.lines.emplace_back(std::stoll(line.substr(0, space)), line.substr(space + 1));
        }
        at = end + 1;
    }
    return timeline;
}

// One session's phases, ns; a phase whose end came before its start is negative.
struct FirstFrameTiming {
    bool ok = false;
    int64_t connectToFirst = 0;       // The phone's TCP connection up to the first frame.
    int64_t tcpConnect = 0;           // The phone's connect call.
    int64_t connectedToAccept = 0;    // Up to the library's accept.
    int64_t acceptToCredentials = 0;  // Accept to "TLS credentials set".
    int64_t acceptToLink = 0;         // Accept to the version request queued (receiver built).
    int64_t versionExchange = 0;      // Version request queued to handshake start.
    int64_t handshake = 0;            // TLS, as the head unit sees it.
    int64_t authToFirst = 0;          // Authenticated to the first frame at the listener.
};

FirstFrameTiming freshSession(const MiravoFiles& files, int index) {
    const size_t frameBytes = 40 * 1024;
    FirstFrameTiming timing;
    const std::string socketPath = files.file("fresh-rfcomm.sock");
    const std::string timelinePath = files.file("timeline-" + std::to_string(index));
    int out = -1;
    const pid_t pid = spawnSelf({"--host-process", socketPath, files.defaultsPath(),
                                 files.userPath(), timelinePath, std::to_string(frameBytes)},
                                &out);
    if (pid < 0) return timing;
    std::string line;
    bool ok = readLine(out, 20000, &line) && line == "ready";

    int64_t connectingNs = 0, connectedNs = 0;
    if (ok) {
        testphone::RfcommPhoneLeg rfcomm;
        std::string host, error;
        uint16_t port = 0;
        ok = rfcomm.connect(socketPath, &error) && rfcomm.waitForSetup(20000, &host, &port, &error);
        if (ok) {
            const testphone::MediaSinkScenarioConfig media = fillerVideo(frameBytes, 1);
            testphone::TestPhoneConfig config = phoneConfig(host, port, 60000);
            config.logSink = [&](const std::string& text) {
                if (text.rfind("connecting to ", 0) == 0) connectingNs = bench::steadyNs();
                if (text == "connected") connectedNs = bench::steadyNs();
            };
            testphone::TestPhone phone(config);
            phone.addServiceHandler(testphone::ServiceKind::MediaSink,
                                    std::make_shared<testphone::MediaSinkScenario>(media));
            ok = phone.run().end == testphone::SessionEnd::ByeByeCompleted;
        }
        rfcomm.close();
    }
    ::close(out);
    ok = reap(pid) && ok;
    const Timeline t = parseTimeline(readWhole(timelinePath));
    ::unlink(timelinePath.c_str());
    if (!ok || connectedNs == 0) return timing;

    const int64_t accept = t.first("mv wifi accept client connection");
    const int64_t credentials = t.first("TLS credentials set", accept);
    const int64_t link = t.first("Starting link.", accept);
    const int64_t handshaking = t.first("Link state AWAITING_VERSION -> HANDSHAKING", accept);
    const int64_t authenticated = t.first("Link state HANDSHAKING -> AUTHENTICATED", accept);
    const int64_t first = t.first("=first frame", accept);
    if (accept == 0 || credentials == 0 || link == 0 || handshaking == 0 || authenticated == 0 ||
        first == 0) {
        return timing;
    }
    timing.connectToFirst = first - connectedNs;
    timing.tcpConnect = connectedNs - connectingNs;
    timing.connectedToAccept = accept - connectedNs;
    timing.acceptToCredentials = credentials - accept;
    timing.acceptToLink = link - accept;
    timing.versionExchange = handshaking - link;
    timing.handshake = authenticated - handshaking;
    timing.authToFirst = first - authenticated;
    timing.ok = true;
    return timing;
}

void BM_SystemConnectToFirstFrame(benchmark::State& state) {
    MiravoFiles files(
        "[HuConfig]\nwifiInterface = lo\n[Display]\nwidth = 1920\nheight = 1080\n"
        "[Features]\naacSupport = false\n");
    BarePhone barePhone;
    std::vector<FirstFrameTiming> sessions;
    std::vector<int64_t> firstFrame, fresh, warm;
    int index = 0;
    for (auto _ : state) {
        const FirstFrameTiming timing = freshSession(files, index++);
        const int64_t freshNs = bareFreshHandshakeNs(barePhone, files);
        const int64_t warmNs = bareWarmHandshakeNs(barePhone);
        if (!timing.ok || freshNs < 0 || warmNs < 0) {
            state.SkipWithError("session or handshake failed");
            break;
        }
        state.SetIterationTime(static_cast<double>(timing.connectToFirst) / 1e9);
        sessions.push_back(timing);
        firstFrame.push_back(timing.connectToFirst);
        fresh.push_back(freshNs);
        warm.push_back(warmNs);
    }
    auto ms = [](const std::vector<int64_t>& values, double p) {
        return bench::percentile(values, p) / 1e6;
    };
    state.counters["connect_to_first_frame_p50_ms"] = ms(firstFrame, 0.5);
    state.counters["connect_to_first_frame_max_ms"] = ms(firstFrame, 1.0);
    state.counters["bare_tls_fresh_p50_ms"] = ms(fresh, 0.5);
    state.counters["bare_tls_fresh_max_ms"] = ms(fresh, 1.0);
    state.counters["bare_tls_warm_p50_ms"] = ms(warm, 0.5);
    state.counters["bare_tls_warm_max_ms"] = ms(warm, 1.0);
    if (!fresh.empty() && !warm.empty()) {
        state.counters["ratio_p50_to_fresh"] = ms(firstFrame, 0.5) / ms(fresh, 0.5);
        state.counters["ratio_p50_to_warm"] = ms(firstFrame, 0.5) / ms(warm, 0.5);
    }
    // Per-phase medians.
    auto phase = [&](const char* name, int64_t FirstFrameTiming::*field) {
        std::vector<int64_t> values;
        for (const FirstFrameTiming& s : sessions) values.push_back(s.*field);
        state.counters[std::string("phase_") + name + "_p50_ms"] = ms(values, 0.5);
    };
    phase("1_tcp_connect", &FirstFrameTiming::tcpConnect);
    phase("2_connected_to_accept", &FirstFrameTiming::connectedToAccept);
    phase("3_accept_to_link_start", &FirstFrameTiming::acceptToLink);
    phase("4_version_exchange", &FirstFrameTiming::versionExchange);
    phase("5_tls_handshake", &FirstFrameTiming::handshake);
    phase("6_authenticated_to_first_frame", &FirstFrameTiming::authToFirst);
    phase("3a_accept_to_tls_credentials_set", &FirstFrameTiming::acceptToCredentials);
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

// The child processes of BM_SystemConnectToFirstFrame, then the benchmarks.
int main(int argc, char** argv) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    gSelf = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--host-process" && argc == 7) {
        return hostProcess(argv[2], argv[3], argv[4], argv[5],
                           static_cast<size_t>(std::stoul(argv[6])));
    }
    if (mode == "--bare-client" && argc == 6) {
        return bareClientProcess(argv[2], argv[3], argv[4], argv[5]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
