// exithost: a host on the library's public interface that ends its process at a chosen moment
// of a connection run, without stop(), as a host ending on a signal does. ExitTest runs it
// many times with a test phone and wants exit status 0 every time.
//
//   exithost --rfcomm PATH --defaults FILE --user FILE --moment M --delay-us N --how H
//            [--openssl-first]
//
// Moments (what the delay counts from):
//   connecting  the Connecting notification (the run prepares TLS and waits for a phone)
//   setup       the phone's RFCOMM stream accepted (wireless setup, then TCP and the handshake)
//   connected   the Connected notification (streaming)
//   teardown    stop() after the Connected notification (the run tears down)
//   restart     a first connection run and stopped, then start again: its Connecting
// How the process ends: "return" from main, "exit" from main, "thread" exit() on a host
// thread of its own, "listener" exit() inside the session listener that saw the moment,
// "video" exit() inside the video listener, on the library's video thread (moment connected).
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "IMiravo.h"
#include "UnixRfcommTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class How { kReturn, kExit, kThread, kListener, kVideo };

struct Options {
    std::string rfcomm;
    std::string defaults;
    std::string user;
    std::string moment;
    long delayUs = 0;
    How how = How::kReturn;
    bool opensslFirst = false;
};

Options gOptions;
std::atomic<int> gConnecting{0};
std::atomic<int> gConnected{0};
std::atomic<int> gDisconnected{0};
std::atomic<bool> gPhoneAccepted{false};
std::atomic<bool> gArmed{false};  // The listeners may end the process at their moment.

void pause(long us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void exitNow() {
    pause(gOptions.delayUs);
    std::exit(0);
}

class Session final : public libmiravo::ISessionListener {
public:
    void onStateChanged(libmiravo::State state) override {
        const int moments = state == libmiravo::State::Connecting  ? ++gConnecting
                            : state == libmiravo::State::Connected ? ++gConnected
                                                                   : ++gDisconnected;
        if (!gArmed.load() || gOptions.how != How::kListener) return;
        const bool mine =
            (state == libmiravo::State::Connecting && gOptions.moment == "connecting") ||
            (state == libmiravo::State::Connected && gOptions.moment == "connected") ||
            (state == libmiravo::State::Connecting && gOptions.moment == "restart" && moments == 2);
        if (mine) exitNow();
    }
    void onVoiceSession(uint8_t) override {}
    void onAudioFocusRequest(uint8_t) override {}
    void onVideoFocus(uint8_t) override {}
};

class Video final : public libmiravo::IVideoListener {
public:
    void onStreamStart(const libmiravo::VideoStreamInfo*) override {}
    void onStreamStop(const libmiravo::VideoStreamInfo*) override {}
    void onStreamData(const libmiravo::VideoStreamInfo*, const uint8_t*, uint32_t) override {
        if (gArmed.load() && gOptions.how == How::kVideo && gConnected.load() > 0) exitNow();
    }
};

class Audio final : public libmiravo::IAudioOutputListener {
public:
    void onStreamStart(const libmiravo::AudioStreamInfo*) override {}
    void onStreamStop(const libmiravo::AudioStreamInfo*) override {}
    void onStreamData(const libmiravo::AudioStreamInfo*, const uint8_t*, uint32_t) override {}
};

class Microphone final : public libmiravo::IMicrophoneListener {
public:
    void onMicrophoneOpen(const libmiravo::AudioStreamInfo*) override {}
    void onMicrophoneClose(const libmiravo::AudioStreamInfo*) override {}
    int readMicrophone(const libmiravo::AudioStreamInfo*, uint8_t* buffer,
                       uint32_t length) override {
        pause(10 * 1000);
        std::memset(buffer, 0, length);
        return static_cast<int>(length);
    }
};

// Static storage, made before the library's object: alive until the library's exit work is
// done.
Session gSession;
Video gVideo;
Audio gAudio;
Microphone gMicrophone;
demohost::UnixRfcommTransport gTransport;

bool readOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--openssl-first") {
            gOptions.opensslFirst = true;
            continue;
        }
        if (value == nullptr) return false;
        ++i;
        if (arg == "--rfcomm") {
            gOptions.rfcomm = value;
        } else if (arg == "--defaults") {
            gOptions.defaults = value;
        } else if (arg == "--user") {
            gOptions.user = value;
        } else if (arg == "--moment") {
            gOptions.moment = value;
        } else if (arg == "--delay-us") {
            gOptions.delayUs = std::strtol(value, nullptr, 10);
        } else if (arg == "--how") {
            const std::string how = value;
            if (how == "return") {
                gOptions.how = How::kReturn;
            } else if (how == "exit") {
                gOptions.how = How::kExit;
            } else if (how == "thread") {
                gOptions.how = How::kThread;
            } else if (how == "listener") {
                gOptions.how = How::kListener;
            } else if (how == "video") {
                gOptions.how = How::kVideo;
            } else {
                return false;
            }
        } else {
            return false;
        }
    }
    return !gOptions.rfcomm.empty() && !gOptions.moment.empty();
}

int listenOn(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for `done` up to 60 s; false when it did not come.
template <typename Done>
bool waitFor(Done done) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (Clock::now() >= end) return false;
        pause(100);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!readOptions(argc, argv)) {
        std::fprintf(stderr, "exithost: bad arguments\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A host that uses OpenSSL itself and set it up before the library did.
    if (gOptions.opensslFirst && OPENSSL_init_ssl(0, nullptr) != 1) return 3;

    const int listenFd = listenOn(gOptions.rfcomm);
    if (listenFd < 0) return 4;
    // The host's own thread: hands each phone on the RFCOMM socket to the stream.
    std::thread([listenFd] {
        for (;;) {
            const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            gTransport.setClient(client);
            gPhoneAccepted.store(true);
            if (gOptions.how == How::kListener && gOptions.moment == "setup") {
                // The phone may come before the start: the setup begins with it.
                while (!gArmed.load()) pause(100);
                exitNow();
            }
        }
    }).detach();

    libmiravo::IMiravo* miravo = libmiravo::IMiravo::instance();
    miravo->setSessionListeners(&gSession, nullptr, nullptr);
    miravo->setMediaListeners(&gAudio, &gMicrophone, &gVideo, nullptr);
    miravo->setAccessoryTransport(&gTransport, nullptr);
    miravo->init(gOptions.defaults, gOptions.user);

    const std::string& moment = gOptions.moment;
    if (moment == "restart") {
        miravo->start(libmiravo::ConnectWifi);
        if (!waitFor([] { return gConnected.load() > 0; })) return 5;
        miravo->stop();
        if (!waitFor([] { return gDisconnected.load() > 0; })) return 6;
    }
    gArmed.store(true);
    miravo->start(libmiravo::ConnectWifi);
    bool reached = true;
    if (moment == "connecting" || moment == "restart") {
        const int want = moment == "restart" ? 2 : 1;
        reached = waitFor([want] { return gConnecting.load() >= want; });
    } else if (moment == "setup") {
        reached = waitFor([] { return gPhoneAccepted.load(); });
    } else if (moment == "connected" || moment == "teardown") {
        reached = waitFor([] { return gConnected.load() > 0; });
        if (moment == "teardown") miravo->stop();
    } else {
        return 2;
    }
    if (!reached) return 7;

    switch (gOptions.how) {
        case How::kReturn:
            pause(gOptions.delayUs);
            return 0;
        case How::kExit:
            exitNow();
            break;
        case How::kThread:
            std::thread(exitNow).detach();
            break;
        case How::kListener:
        case How::kVideo:
            break;
    }
    // The other thread ends the process; main must not return meanwhile.
    for (;;) pause(1000 * 1000);
}
