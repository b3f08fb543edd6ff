#include "MiravoImpl.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <google/protobuf/stubs/common.h>

#include "AccessoryCommFactory.h"
#include "HostInput.h"
#include "IAccessoryCommunication.h"
#include "MiravoConfigImpl.h"
#include "MiravoRunLoop.h"
#include "Sink.h"
#include "Timers.h"
#include "TouchEventThread.h"
#include "VeskLog.h"
#include "WifiAccessoryCommunication.h"

#ifndef MIRAVO_VERSION
#define MIRAVO_VERSION "unknown"
#endif

namespace libmiravo {

namespace {

constexpr int kStopWaitAttempts = 50;
constexpr useconds_t kStopWaitStepUs = 100 * 1000;
constexpr useconds_t kUsbConnectCheckUs = 500 * 1000;
constexpr int kVideoFocusProjected = 1;
constexpr int kVideoFocusNative = 2;
constexpr int kAudioFocusStateLoss = 3;
// A run asked to stop ends within the link's stop deadline (1 s) and its teardown.
constexpr std::chrono::milliseconds kExitWait{3000};
// Exit handlers registered from the registration calls, at most.
constexpr int kMaxExitRegistrations = 16;

// OpenSSL is set up once, before the library uses it, without its own exit cleanup where the
// version allows (1.1.1b on): the process's end frees its tables, and no thread of the library
// can find them freed. When a host set OpenSSL up first, its cleanup is registered before the
// library's exit handler and so runs after it.
void initOpenSsl() {
#ifdef OPENSSL_INIT_NO_ATEXIT
    const uint64_t options = OPENSSL_INIT_NO_ATEXIT;
#else
    const uint64_t options = 0;
#endif
    if (OPENSSL_init_ssl(options, nullptr) != 1) veskLog("Miravo: OpenSSL set-up failed");
}

std::atomic<int> gExitRegistrations{0};
std::atomic<const MiravoImpl*> gLibraryObject{nullptr};  // instance(), once made.

void atProcessExit() {
    MiravoImpl::instance()->endForExit(kExitWait);
}

// Exit handlers run in the reverse order of registration: this one runs before the
// destruction of every static object made before this call.
void registerExitHandler() {
    if (gExitRegistrations.fetch_add(1) >= kMaxExitRegistrations) return;
    if (std::atexit(atProcessExit) != 0) veskLog("Miravo: exit handler not registered");
}

}  // namespace

IMiravo* IMiravo::instance() {
    return MiravoImpl::instance();
}

MiravoImpl* MiravoImpl::instance() {
    // Never destroyed: host threads and the library's own may use them until the process ends.
    // The exit handler ends the run instead, registered after OpenSSL's set-up and after the
    // objects it uses were made.
    static MiravoImpl* const impl = [] {
        initOpenSsl();
        AccessoryCommFactory::instance();
        MiravoConfig::instance();
        auto* made = new MiravoImpl(
            [](int type) { return AccessoryCommFactory::instance().getAccessoryComm(type); });
        gLibraryObject.store(made);
        registerExitHandler();
        return made;
    }();
    return impl;
}

MiravoImpl::MiravoImpl(AccessoryLookup lookup)
    : mLookup(std::move(lookup)), mSink(std::make_shared<Sink>()) {
    mTimers.reset(new Timers(this));
    // Panel reports go in with fromDevice true, so sendTouchEvent drops them unless the
    // configuration makes the panel reader the touch source.
    mTouch.reset(new TouchEventThread([this](const TouchReport& report) {
        sendTouchEvent(report.x, report.y, report.action, true);
    }));
    mRunLoop.reset(new MiravoRunLoop(this));
}

MiravoImpl::~MiravoImpl() {
    // shutdown only asks; the join below is what waits, and after it the run loop holds no copy of
    // the Sink.
    if (isRunning()) shutdown();
    mRunLoop->join();
    // The Sink's teardown still calls back here: it goes while everything else lives.
    std::shared_ptr<Sink> last;
    {
        // Moved out under the lock but destroyed after it: a callback from the Sink's teardown
        // that calls sink() would otherwise block on this non-recursive mutex. Such a callback
        // gets null.
        std::lock_guard<std::mutex> holder(mSinkHolder);
        last = std::move(mSink);
    }
    last.reset();
    mTouch->stop();
    for (unsigned int id : {Timers::kMonitor, Timers::kDelayStop, Timers::kShutdown,
                            Timers::kConnTimeout, Timers::kTest}) {
        mTimers->stopTimer(id);
    }
    // Last, because the steps above can still post to it, the run loop's move to Disconnect for
    // one.
    mNotifier.stop();
}

// ---------------------------------------------------------------------------------------------
// Registration and set-up.

void MiravoImpl::setSessionListeners(ISessionListener* session, IPhoneStatusListener* phone,
                                     IMediaStatusListener* media) {
    if (this == gLibraryObject.load()) registerExitHandler();
    mSessionListener.store(session);
    mPhoneListener.store(phone);
    mMediaListener.store(media);
}

void MiravoImpl::setMediaListeners(IAudioOutputListener* audio, IMicrophoneListener* microphone,
                                   IVideoListener* video, IBluetoothListener* bluetooth) {
    if (this == gLibraryObject.load()) registerExitHandler();
    mAudioListener.store(audio);
    mMicrophoneListener.store(microphone);
    mVideoListener.store(video);
    mBluetoothListener.store(bluetooth);
}

void MiravoImpl::setAccessoryTransport(ILinuxAccessoryTransport* transport, void* spare) {
    if (this == gLibraryObject.load()) registerExitHandler();
    mTransport.store(transport);
    mSpare.store(spare);
}

bool MiravoImpl::init(const std::string& defaultsPath, const std::string& userPath) {
    veskTrace("----------------------------11111111111111111111111111");
    veskTrace("Miravo SDK Version: %s\n", MIRAVO_VERSION);
    veskTrace("Initializing protobuf types...");
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    veskTrace("Protobuf initialization complete.");
    MiravoConfigImpl* config = MiravoConfigImpl::instance();
    config->init(defaultsPath, userPath);

    bool first;
    {
        Autolock hold(mLock);
        first = !mInitialised;
        mInitialised = true;
    }
    if (!first) {
        veskLog("Miravo init again: configuration reloaded, server and timers kept");
        return true;
    }
    if (IAccessoryCommunication* wifi = mLookup(ConnectWifi)) {
        auto* server = dynamic_cast<WifiAccessoryCommunication*>(wifi);
        // Each run's access-point values come from the file again, kept in the configuration.
        if (server != nullptr) {
            server->setWifiInfoReload(
                [config](MiravoSettings* run) { config->reloadWifiInfo(run); });
        }
        wifi->startServer(config->settings().mAccessoryPort);
        // A phone that could not join the access point ends the run; the setup's own thread
        // must not wait for that.
        if (server != nullptr) server->setStopRequestHandler([this] { stopAsync(); });
        if (server != nullptr && server->boundPort() == 0) {
            veskLog(
                "!!!! Miravo: the Wi-Fi accessory server is NOT listening; no phone can "
                "connect until it does (it keeps trying every second) !!!!");
        }
    }
    mTimers->startTimer(Timers::kTest);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Start and stop.

bool MiravoImpl::stopInProgress() const {
    // The three flags overlap on purpose: run() sets its finishing flag before it clears
    // mStopping, so a run on its way out is seen as stopping throughout.
    return mStopping.load() || mRunLoop->stopRequested() || mRunLoop->finishing();
}

void MiravoImpl::start(ConnectType type) {
    veskLog("Miravo start");
    if (mExiting.load()) {
        veskLog("Miravo start refused: the process is exiting");
        return;
    }
    if (type == ConnectUsb) {
        veskLog("libmiravo complie with nousb=1!");
        return;
    }
    // A run that is being taken down ends within the link's stop deadline and the teardown.
    int attempt = 0;
    for (; attempt < kStopWaitAttempts; ++attempt) {
        if (!isRunning() || !stopInProgress()) break;
        veskLog("Miravo is stopping, wait %d", attempt);
        ::usleep(kStopWaitStepUs);
    }
    if (attempt == kStopWaitAttempts) veskLog("Miravo previous run still ending after 5 s");
    {
        Autolock hold(mLock);
        if (isRunning()) {
            veskLog("Miravo is already running!");
            return;
        }
        if (mExiting.load()) return;
        mConnectType.store(type);
        mAccessory.store(mLookup(type));
        std::shared_ptr<Sink> current;
        {
            std::lock_guard<std::mutex> holder(mSinkHolder);
            if (!mSink) mSink = std::make_shared<Sink>();
            current = mSink;
        }
        current->rearm();
        veskLog("Miravo Run Loop Thread Start");
        mRunLoop->clearStopRequest();
        if (!mRunLoop->start()) veskLog("Miravo Run Loop Thread did not start");
    }
    mTimers->stopTimer(Timers::kDelayStop);
}

void MiravoImpl::stop() {
    veskLog("Miravo stop");
    if (!isRunning()) {
        veskLog("MV is not running!");
        return;
    }
    if (mConnectType.load() != ConnectUsb || getState() != State::Connecting) {
        shutdown();
        return;
    }
    ::usleep(kUsbConnectCheckUs);
    IAccessoryCommunication* current = accessory();
    if (current != nullptr && current->isConnectionReady()) {
        veskLog("Miravo connecting, and zarn device exist, do nothing!");
    } else {
        veskLog("Miravo connecting, and zarn device not exist, check again after delay!");
        mTimers->startTimer(Timers::kDelayStop);
    }
}

void MiravoImpl::stopAsync() {
    veskLog("Miravo stop async");
    if (!isRunning()) return;
    veskTrace(
        "------------------Miravo stop async------------------Miravo stop async"
        "------------------Miravo stop async");
    // One stop waits at a time, however many requests the RFCOMM peer sends.
    if (mStopPosted.exchange(true)) return;
    // The stop runs on the notifier's thread, so the caller waits neither for mLock nor for a
    // timer to end.
    mNotifier.post([this] {
        // Cleared before stop, so a request that arrives while stop is working is queued rather
        // than lost.
        mStopPosted.store(false);
        stop();
    });
}

// run() also calls this on the run loop's own thread, so it must never join that thread. mStopping
// is set only while a run loop exists, since run() is what clears it.
void MiravoImpl::shutdown() {
    veskLog("Miravo shutdown");
    {
        Autolock hold(mLock);
        const std::shared_ptr<Sink> current = sink();
        if (current) current->triggerShutdown();
        mTouch->stop();
        // The run loop sees the stop before the accessory's wait ends, so it never goes on to
        // build a connection.
        if (mRunLoop->isRunning()) mStopping.store(true);
        mRunLoop->requestStop();
        // A running link drains what it queued first; its run loop stops the accessory once
        // the link has ended. Otherwise this ends the wait for a phone.
        IAccessoryCommunication* connection = accessory();
        // After a link has ended, this line is reached again through run()'s own call to shutdown,
        // and that call stops the accessory.
        if (connection != nullptr && !(current && current->isRunning())) connection->stop();
    }
    // Outside the lock: a monitor pass in progress may be waiting for it.
    mTimers->stopTimer(Timers::kMonitor);
    veskLog("Miravo shutdown end");
}

ConnectType MiravoImpl::getConnectType() {
    return static_cast<ConnectType>(mConnectType.load());
}

bool MiravoImpl::isRunning() {
    return mRunLoop->isRunning();
}

bool MiravoImpl::isAccessoryRunning() {
    Autolock hold(mLock);
    IAccessoryCommunication* connection = accessory();
    return connection != nullptr && connection->isRunning();
}

void MiravoImpl::releaseSink() {
    Autolock hold(mLock);
    // mLock keeps start from launching a run between this check and the reset.
    if (isRunning()) {
        veskLog("Miravo release sink refused: a connection runs");
        return;
    }
    // mSinkHolder is taken inside mLock, as in start; the opposite order could deadlock. The reset
    // drops only this object's reference, so a caller still holding a copy keeps the Sink alive a
    // little longer.
    std::lock_guard<std::mutex> holder(mSinkHolder);
    mSink.reset();
}

MiravoSettings MiravoImpl::settings() const {
    return MiravoConfigImpl::instance()->settings();
}

DebugMarkerSettings MiravoImpl::debugMarkerSettings() const {
    return MiravoConfigImpl::instance()->debugMarkerSettings();
}

// The copy keeps the Sink alive for the caller's whole use, even if releaseSink runs meanwhile.
// Null between releaseSink and the next start.
std::shared_ptr<Sink> MiravoImpl::sink() const {
    std::lock_guard<std::mutex> holder(mSinkHolder);
    return mSink;
}

ILinuxAccessoryTransport* MiravoImpl::connectTransport() const {
    return mConnectType.load() != ConnectUsb ? mTransport.load() : nullptr;
}

SinkContext MiravoImpl::sinkContext() {
    SinkContext context;
    context.session = mSessionListener.load();
    context.phone = mPhoneListener.load();
    context.media = mMediaListener.load();
    context.audio = mAudioListener.load();
    context.microphone = mMicrophoneListener.load();
    context.video = mVideoListener.load();
    context.bluetooth = mBluetoothListener.load();
    context.accessory = accessory();
    context.config = MiravoConfigImpl::instance();
    context.stop = [this] { stop(); };
    context.firstFrame = [this] { setState(State::Connected); };
    context.teardownBegins = [this] { beginTeardown(); };
    return context;
}

// ---------------------------------------------------------------------------------------------
// State.

State MiravoImpl::getState() {
    // A lock of its own, so the state can be read while start or shutdown holds mLock.
    std::lock_guard<std::mutex> hold(mStateLock);
    return mState;
}

void MiravoImpl::setState(State next) {
    // The host hears Connected only once the connection timeout no longer runs.
    if (next == State::Connected) mTimers->stopTimer(Timers::kConnTimeout);
    // A move to Connected, touch start included, is over before a teardown begins, or refused.
    std::unique_lock<std::mutex> gate(mConnectGate, std::defer_lock);
    if (next == State::Connected) gate.lock();
    {
        std::lock_guard<std::mutex> hold(mStateLock);
        const State old = mState;
        if (next == old) return;
        if (!stateMoveAllowed(old, next, stopInProgress() || mTearingDown)) {
            veskLog("Miravo State Change refused: %s -> %s", stateName(old), stateName(next));
            return;
        }
        veskLog("Miravo State Changed: %s -> %s", stateName(old), stateName(next));
        mState = next;
        if (next == State::Connecting) mTearingDown = false;
        // Posted under the state lock: notifications leave in the order of the moves.
        mNotifier.post([this, next] { notifyState(next); });
    }
    if (next == State::Connected) {
        setNightMode(MiravoConfigImpl::instance()->nightMode());
        if (mScreenIn.load()) {
            const MiravoSettings settings = MiravoConfigImpl::instance()->settings();
            mTouch->start(settings.mEnableInputEvent, settings.mInputDevice);
        }
    }
}

void MiravoImpl::beginTeardown() {
    {
        std::lock_guard<std::mutex> gate(mConnectGate);
        std::lock_guard<std::mutex> hold(mStateLock);
        mTearingDown = true;
    }
    mTouch->stop();
}

void MiravoImpl::endForExit(std::chrono::milliseconds wait) {
    if (mExiting.exchange(true)) return;
    bool running;
    {
        // A start holding the lock has started its run, or will see mExiting.
        Autolock hold(mLock);
        running = isRunning();
    }
    if (running) {
        veskLog("Miravo exit: ending the run");
        shutdown();
    }
    // exit() on the run loop's own thread (inside a listener): the run cannot end meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (isRunning() && !mRunLoop->isCurrentThread() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A change a host thread made just before the exit is saved whole.
    if (!MiravoConfigImpl::instance()->finishSaves(std::chrono::steady_clock::now() + wait)) {
        veskLog("Miravo exit: a settings save did not end within %d ms",
                static_cast<int>(wait.count()));
    }
    bool initialised;
    {
        Autolock hold(mLock);
        initialised = mInitialised;
    }
    IAccessoryCommunication* wifi = initialised ? mLookup(ConnectWifi) : nullptr;
    if (isRunning()) {
        // Nothing of the library is destroyed and OpenSSL keeps its tables: the threads still
        // at work end with the process. The host's RFCOMM stream, which the setup's reader
        // would go on reading while the host's objects are destroyed, is let go now.
        if (mRunLoop->isCurrentThread()) {
            veskLog("Miravo exit: called on the run's own thread, the process ends with it");
        } else {
            veskLog("Miravo exit: the run did not end within %d ms, the process ends with it",
                    static_cast<int>(wait.count()));
        }
        if (wifi != nullptr) wifi->stop();
        return;
    }
    mRunLoop->join();
    mTouch->stop();
    mTimers->endThreads();
    if (wifi != nullptr) wifi->stopServer();
    if (!mNotifier.stopWithin(std::chrono::steady_clock::now() + wait)) {
        veskLog("Miravo exit: a listener call did not return within %d ms",
                static_cast<int>(wait.count()));
        return;
    }
    veskLog("Miravo exit: done");
}

void MiravoImpl::notifyState(State state) {
    // The host has left main: nothing it could do with a notification takes effect.
    if (mExiting.load()) return;
    if (ISessionListener* listener = mSessionListener.load()) listener->onStateChanged(state);
}

// ---------------------------------------------------------------------------------------------
// Host actions.

void MiravoImpl::sendBluetoothAuthData(const std::string& data) {
    veskLog("Miravo send bluetooth auth data");
    if (const std::shared_ptr<Sink> current = sink()) current->sendBluetoothAuthData(data);
}

void MiravoImpl::setNightMode(bool night) {
    veskLog("Miravo set night mode %d", night ? 1 : 0);
    MiravoConfigImpl::instance()->setNightMode(night);
    if (const std::shared_ptr<Sink> current = sink()) current->setNightMode(night);
}

void MiravoImpl::screenIn() {
    veskLog("Miravo screen in");
    if (isRunning()) {
        setVideoFocus(kVideoFocusProjected);
        const MiravoSettings settings = MiravoConfigImpl::instance()->settings();
        mTouch->start(settings.mEnableInputEvent, settings.mInputDevice);
    }
    mScreenIn.store(true);
}

void MiravoImpl::screenOut() {
    veskLog("Miravo screen out");
    if (isRunning()) {
        setVideoFocus(kVideoFocusNative);
        mTouch->stop();
    }
    mScreenIn.store(false);
}

void MiravoImpl::audioIn() {
    veskLog("Miravo audio in");
    if (isRunning()) sendMediaEvent(MediaPlay);
    mAudioIn.store(true);
}

void MiravoImpl::audioOut() {
    veskLog("Miravo audio out");
    // Not the mirror of audioIn, which sends a play key: this changes the audio focus.
    if (isRunning()) setAudioFocus(kAudioFocusStateLoss);
    mAudioIn.store(false);
}

void MiravoImpl::setVideoFocus(int mode) {
    veskLog("Miravo set video focus %d", mode);
    if (const std::shared_ptr<Sink> current = sink()) current->setVideoFocus(mode, true);
}

void MiravoImpl::setAudioFocus(int state) {
    veskLog("Miravo set audio focus %d", state);
    if (const std::shared_ptr<Sink> current = sink()) current->setAudioFocus(state, true);
}

// One call carries one edge, so the host must send the release itself, unlike media and knob
// events.
void MiravoImpl::sendKeyEvent(unsigned int key, bool down) {
    Autolock hold(mLock);
    veskLog("pelorin key control key %d, down %d", static_cast<int>(key), down ? 1 : 0);
    if (const std::shared_ptr<Sink> current = sink()) current->sendKeyEvent(hostKeyCode(key), down);
}

void MiravoImpl::sendMediaEvent(MediaAction action) {
    // Held over both sends, so a key or knob event from another thread cannot fall between this
    // press and its release.
    Autolock hold(mLock);
    const std::shared_ptr<Sink> current = sink();
    if (!current) return;
    bool known = false;
    const unsigned int code = mediaKeyCode(action, &known);
    if (!known) veskLog("unknow media control action: %d", static_cast<int>(action));
    veskLog("send media event %d(%d)", static_cast<int>(action), static_cast<int>(code));
    current->sendKeyEvent(code, true);
    current->sendKeyEvent(code, false);
}

void MiravoImpl::sendKnobEvent(KnobAction action, unsigned int delta) {
    Autolock hold(mLock);
    veskLog("knob control, action %d, delta %d", static_cast<int>(action), static_cast<int>(delta));
    const std::shared_ptr<Sink> current = sink();
    if (!current) return;
    // A rotation goes out as one event with the step's delta; any other action becomes a press and
    // release of the step's key.
    const KnobStep step = knobStep(action, delta);
    if (step.rotate) {
        current->sendRotateEvent(step.delta);
        return;
    }
    if (!step.known) veskLog("unknow knob control action: %d", static_cast<int>(action));
    current->sendKeyEvent(step.keyCode, true);
    current->sendKeyEvent(step.keyCode, false);
}

void MiravoImpl::sendTouchEvent(unsigned int x, unsigned int y, TouchAction action) {
    sendTouchEvent(x, y, action, false);
}

void MiravoImpl::sendTouchEvent(unsigned int x, unsigned int y, TouchAction action,
                                bool fromDevice) {
    veskTrace("--- MV send touch event, start");
    const std::shared_ptr<Sink> current = sink();
    if (current) {
        bool inputFromDevice = false;
        const TouchGeometry geometry =
            MiravoConfigImpl::instance()->touchGeometry(&inputFromDevice);
        const int value = static_cast<int>(action);
        unsigned int videoX = 0;
        unsigned int videoY = 0;
        if (inputFromDevice != fromDevice) {
            // Only one source is taken: the panel reader, or the host.
        } else if (value < TouchDown || value > TouchMove) {
            veskLog("touch action %d is not 0 to 2, dropped", value);
        } else if (transformTouch(geometry, x, y, &videoX, &videoY)) {
            current->sendTouchScreenEvent(videoX, videoY, value);
        }
    }
    veskTrace("--- MV send touch event, end");
}

}  // namespace libmiravo
