/*
 * Connects test phones to the library's single instance. MiravoHost registers its recording
 * listeners and one end of a socket pair with that instance and withdraws them when it is
 * destroyed. Once the library has a Wi-Fi port, port() feeds miravoPhoneConfig, and PhoneRun runs
 * the resulting phone on a thread while the test acts as the host.
 */
#include "MiravoHarness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "AccessoryCommFactory.h"
#include "E2eHarness.h"
#include "H264AccessUnits.h"
#include "MediaSinkScenario.h"
#include "WifiAccessoryCommunication.h"

PhoneRun::PhoneRun(
    testphone::TestPhoneConfig config,
    std::vector<std::pair<testphone::ServiceKind, std::shared_ptr<testphone::IPhoneServiceHandler>>>
        handlers)
    : mPhone(std::move(config)) {
    for (auto& handler : handlers) mPhone.addServiceHandler(handler.first, handler.second);
    // Started after the handlers are added, since the thread uses mPhone at once and captures
    // `this`.
    mThread = std::thread([this] {
        testphone::TestPhoneResult result = mPhone.run();
        std::lock_guard<std::mutex> hold(mLock);
        mResult = std::move(result);
        mEnded = true;
        mEnd.notify_all();
    });
}

PhoneRun::~PhoneRun() {
    // After join() the thread is no longer joinable, so a finished run is not aborted.
    if (mThread.joinable()) {
        mPhone.abort();
        mThread.join();
    }
}

testphone::TestPhoneResult PhoneRun::join() {
    // Does not abort, so it blocks until the run ends by itself. A second call skips the join and
    // returns the same result.
    if (mThread.joinable()) mThread.join();
    std::lock_guard<std::mutex> hold(mLock);
    return mResult;
}

bool PhoneRun::waitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mLock);
    return mEnd.wait_for(hold, timeout, [this] { return mEnded; });
}

// `events` is declared ahead of the listeners that point to it, so it is constructed before them
// and destroyed after them.
MiravoHost::MiravoHost(bool mediaListeners)
    : session(&events),
      phone(&events),
      media(&events),
      audio(&events),
      video(&events),
      bluetooth(&events) {
    miravo = libmiravo::IMiravo::instance();
    miravo->setSessionListeners(&session, &phone, &media);
    if (mediaListeners) miravo->setMediaListeners(&audio, nullptr, &video, &bluetooth);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mPair) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        // phoneSetup stays null, which ready() reports, and the -1 entries keep the destructor
        // from closing anything.
        mPair[0] = mPair[1] = -1;
        return;
    }
    rfcomm.reset(new SocketRfcommTransport(mPair[0], false));
    phoneSetup.reset(new testphone::PhoneRfcommClient(mPair[1]));
    phoneSetup->start();
    miravo->setAccessoryTransport(rfcomm.get(), nullptr);
}

MiravoHost::~MiravoHost() {
    // The library lets go first, then the setup client stops, and the descriptors are closed last.
    // Closed earlier, their numbers could be reused while someone still held them.
    miravo->setSessionListeners(nullptr, nullptr, nullptr);
    miravo->setMediaListeners(nullptr, nullptr, nullptr, nullptr);
    miravo->setAccessoryTransport(nullptr, nullptr);
    if (phoneSetup) phoneSetup->stop();
    for (int fd : mPair) {
        if (fd >= 0) ::close(fd);
    }
}

int MiravoHost::port() const {
    auto* wifi = dynamic_cast<libmiravo::WifiAccessoryCommunication*>(
        libmiravo::AccessoryCommFactory::instance().getAccessoryComm(libmiravo::ConnectWifi));
    // The cast gives null both for a missing accessory and for one of another type, so either
    // reads as port 0.
    return wifi != nullptr ? wifi->boundPort() : 0;
}

testphone::TestPhoneConfig miravoPhoneConfig(int port) {
    testphone::TestPhoneConfig config = e2ePhoneConfig();
    config.port = static_cast<uint16_t>(port);
    config.sendByeBye = false;
    config.pingCount = 0;
    return config;
}

std::shared_ptr<testphone::IPhoneServiceHandler> videoPlayer(int frames) {
    testphone::MediaSinkScenarioConfig config;
    testphone::splitH264AccessUnits(readTestClip(), &config.video);
    // Only ever shortens: resizing a shorter clip up to `frames` would append empty access units.
    if (config.video.accessUnits.size() > static_cast<size_t>(frames)) {
        config.video.accessUnits.resize(static_cast<size_t>(frames));
    }
    return std::make_shared<testphone::MediaSinkScenario>(std::move(config));
}

bool waitRunLoopEnded(libmiravo::IMiravo& miravo) {
    for (int i = 0; i < 500 && miravo.isRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked again because the loop also ends when its 500 polls of 10 ms are used up.
    return !miravo.isRunning();
}

std::vector<std::string> stateEvents(const std::vector<std::string>& events) {
    std::vector<std::string> states;
    for (const std::string& event : events) {
        // rfind from position 0 matches only at the start: "state 2" is kept, "video state 2" is
        // not.
        if (event.rfind("state ", 0) == 0) states.push_back(event);
    }
    return states;
}
