/*
 * Runs one head unit session from listening socket to closed link. After listen, run accepts a
 * phone, builds the receiver, registers the endpoints and blocks until the transport threads have
 * ended, filling one outcome on the way. stopLink and withReceiver reach the session through
 * mReceiver and mTransport, which publish sets and clears under mLock; stop also leaves a flag for
 * the time before they are set.
 */
#include "TestHeadUnit.h"

#include <unistd.h>

#include <chrono>

#include "Controller.h"
#include "HeadUnitEndpoints.h"
#include "SslWrapper.h"
#include "TcpTransport.h"
#include "VeskReceiver.h"

// mEvents takes its sink from mConfig, as the parameter has been moved from by then; this relies
// on mConfig being declared first.
TestHeadUnit::TestHeadUnit(TestHeadUnitConfig config)
    : mConfig(std::move(config)), mEvents(mConfig.eventSink) {}

TestHeadUnit::~TestHeadUnit() = default;

bool TestHeadUnit::listen(std::string* error) {
    if (!mListener.listen(mConfig.port, error)) return false;
    mEvents.add("head unit", "listening on 127.0.0.1:" + std::to_string(mListener.port()));
    return true;
}

void TestHeadUnit::stop() {
    // Set before stopLink: a stop that comes before the transport is published finds nothing to
    // stop there, and acceptPhone or runLink picks it up from the flag.
    mStopRequested.store(true);
    stopLink("stop requested");
}

void TestHeadUnit::stopLink(const std::string& why) {
    std::shared_ptr<TcpTransport> transport;
    {
        // The copied pointer keeps the transport alive after the lock is released, even if the
        // session ends meanwhile.
        std::lock_guard<std::mutex> lock(mLock);
        transport = mTransport;
    }
    if (!transport) return;
    mEvents.add("head unit", "graceful stop (" + why + ")");
    transport->requestStop();
}

Controller& TestHeadUnit::controller() {
    return mSessionReceiver->controller();
}

// Holds mLock while fn runs, so the session cannot be unpublished, nor its receiver shut down by
// endLink, until fn returns. fn must not call stop, stopLink or withReceiver, which would lock the
// same mutex again.
bool TestHeadUnit::withReceiver(const std::function<void(VeskReceiver&)>& fn) {
    std::lock_guard<std::mutex> lock(mLock);
    if (!mReceiver) return false;
    fn(*mReceiver);
    return true;
}

TestHeadUnitOutcome TestHeadUnit::run() {
    TestHeadUnitOutcome outcome;
    const int fd = acceptPhone(&outcome);
    if (fd < 0) return outcome;

    auto receiver = std::make_shared<VeskReceiver>();
    mSessionReceiver = receiver.get();
    auto tally = std::make_shared<ControllerTally>();
    auto callbacks = std::make_shared<RecordingControllerCallbacks>(&mEvents, this, tally);
    receiver->init(callbacks);
    setIdentity(receiver->controller());
    runSession(receiver, fd, &outcome);

    outcome.unrecoverableErrors = tally->unrecoverable();
    outcome.batteryLevels = tally->batteryLevels();
    outcome.phoneDeviceName = tally->deviceName();
    outcome.pingReports = tally->pingReports();
    outcome.byeByeRequested = tally->byeBye();
    return outcome;
}

int TestHeadUnit::acceptPhone(TestHeadUnitOutcome* outcome) {
    int fd = -1;
    const auto acceptDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(mConfig.acceptTimeoutMs);
    // Waits in slices of 100 ms so that a stop is noticed soon. The deadline is tested between
    // slices: a 250 ms limit takes three of them and gives up near 300 ms, and a limit of 0 gives
    // up without trying.
    while (fd < 0) {
        if (mStopRequested.load()) {
            outcome->error = "stopped before a phone connected";
            return -1;
        }
        if (std::chrono::steady_clock::now() >= acceptDeadline) {
            outcome->error =
                "no phone connected within " + std::to_string(mConfig.acceptTimeoutMs) + " ms";
            mEvents.add("head unit", outcome->error);
            return -1;
        }
        std::string error;
        fd = mListener.acceptOne(100, &error);
        // The listener's timeout is told from a real failure by this exact text; if the wording
        // changed in one place only, the first empty slice would end the wait.
        if (fd < 0 && error != "no phone connected in time") {
            outcome->error = error;
            mEvents.add("head unit", "accept failed: " + error);
            return -1;
        }
    }
    outcome->accepted = true;
    mListener.close();
    mEvents.add("head unit", "phone connected");
    return fd;
}

void TestHeadUnit::setIdentity(Controller& control) {
    control.mHeadUnitName = mConfig.headUnitName;
    control.mCarManufacturer = "Vesk";
    control.mCarModel = "Test Car";
    control.mCarYear = "2024";
    control.mCarId = "test-car-1";
    control.mHeadUnitManufacturer = "Vesk";
    control.mHeadUnitModel = "Test Head Unit";
    control.mHeadUnitSoftwareBuild = "e2e";
    control.mHeadUnitSoftwareVersion = "1.0";
    control.mDriverPosition = vesk::DRIVER_POSITION_LEFT;
    if (!control.setClientCreds(mConfig.rootPem, mConfig.certPem, mConfig.keyPem)) {
        mEvents.add("head unit", "credentials refused by the TLS wrapper");
    }
}

void TestHeadUnit::runSession(const std::shared_ptr<VeskReceiver>& receiver, int fd,
                              TestHeadUnitOutcome* outcome) {
    // The transport goes as runLink returns, then the endpoints; the receiver last (it may
    // hold the transport's callbacks until then).
    std::unique_ptr<HeadUnitEndpoints> endpoints;
    const std::function<void()> teardown =
        registerEndpoints(receiver, &endpoints, &outcome->endpointsRegistered);
    if (mConfig.onReceiverBuilt) mConfig.onReceiverBuilt(*receiver);
    runLink(receiver, fd, teardown, outcome);
}

std::function<void()> TestHeadUnit::registerEndpoints(const std::shared_ptr<VeskReceiver>& receiver,
                                                      std::unique_ptr<HeadUnitEndpoints>* endpoints,
                                                      size_t* count) {
    if (!mConfig.buildEndpoints) {
        endpoints->reset(new HeadUnitEndpoints(*receiver, &mEvents, mConfig.statusServices));
        (*endpoints)->registerAll(*receiver);
        *count = (*endpoints)->count();
        return nullptr;
    }
    std::function<void()> teardown = mConfig.buildEndpoints(receiver);
    // The builder reports no number, so the router is asked for ids 1 to 254; *count must start at
    // zero, as it does in a fresh outcome.
    for (int id = 1; id < 255; ++id) {
        if (receiver->router().endpoint(static_cast<uint8_t>(id)) != nullptr) ++*count;
    }
    return teardown;
}

void TestHeadUnit::runLink(const std::shared_ptr<VeskReceiver>& receiver, int fd,
                           const std::function<void()>& teardown, TestHeadUnitOutcome* outcome) {
    auto transport = std::make_shared<TcpTransport>(receiver, fd);
    // Published before the threads start, so a callback that calls stopLink finds the transport.
    publish(receiver, transport);
    mEvents.add("head unit",
                "link starting with " + std::to_string(outcome->endpointsRegistered) + " services");
    const auto started = std::chrono::steady_clock::now();
    receiver->start();
    transport->start();
    // Catches a stop made after the accept loop's last check but before publish, when stopLink had
    // no transport.
    if (mStopRequested.load()) transport->requestStop();
    transport->waitForExit();
    outcome->threadsEnded = true;
    outcome->sessionMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // Waits for a withReceiver call in progress; later ones get false, so none meets a receiver
    // that is shutting down.
    publish(nullptr, nullptr);
    endLink(*receiver, fd, teardown, outcome);
}

void TestHeadUnit::endLink(VeskReceiver& receiver, int fd, const std::function<void()>& teardown,
                           TestHeadUnitOutcome* outcome) {
    Controller& control = receiver.controller();
    outcome->linkState = Controller::linkStateName(control.linkState());
    if (control.sslWrapper() != nullptr) {
        outcome->tlsProtocolVersion = control.sslWrapper()->getProtocolVersion();
    }
    if (teardown) teardown();
    receiver.shutdown();
    ::close(fd);
    char took[32];
    std::snprintf(took, sizeof(took), "%.0f", outcome->sessionMs);
    mEvents.add("head unit", std::string("link ended: reader and writer threads joined after ") +
                                 took + " ms, link state " + outcome->linkState);
}

void TestHeadUnit::publish(std::shared_ptr<VeskReceiver> receiver,
                           std::shared_ptr<TcpTransport> transport) {
    std::lock_guard<std::mutex> lock(mLock);
    // Gives up only this object's references; run and runLink still hold their own, so neither
    // object is destroyed under mLock.
    mReceiver = std::move(receiver);
    mTransport = std::move(transport);
}
