#include "Sink.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "LinuxAudioSink.h"
#include "LinuxAudioSource.h"
#include "LinuxBluetoothEndpoint.h"
#include "LinuxController.h"
#include "LinuxInputSource.h"
#include "LinuxMediaPlaybackStatusEndpoint.h"
#include "LinuxNavigationStatusEndpoint.h"
#include "LinuxPhoneStatusEndpoint.h"
#include "LinuxSensorSource.h"
#include "LinuxVideoSink.h"
#include "LinuxWifiProjectionEndpoint.h"
#include "PingService.h"
#include "PipeTransport.h"
#include "PreparedLink.h"
#include "SslWrapper.h"
#include "VeskLog.h"
#include "VeskReceiver.h"
#include "protos.pb.h"

namespace libmiravo {

namespace {

// The teardown, one step per type of service, each traced with its own line (one row a line).
struct TeardownStep {
    int line;
    ServiceType type;
};
// clang-format off
const TeardownStep kTeardown[] = {
    {__LINE__, ServiceType::kVideo},
    {__LINE__, ServiceType::kInput},
    {__LINE__, ServiceType::kMicrophone},
    {__LINE__, ServiceType::kAudio},
    {__LINE__, ServiceType::kSensor},
    {__LINE__, ServiceType::kController},
    {__LINE__, ServiceType::kBluetooth},
    {__LINE__, ServiceType::kWifiProjection},
    {__LINE__, ServiceType::kMediaStatus},
    {__LINE__, ServiceType::kNavigation},
    {__LINE__, ServiceType::kPhoneStatus},
};
// clang-format on

size_t teardownRank(ServiceType type) {
    for (size_t i = 0; i < sizeof(kTeardown) / sizeof(kTeardown[0]); ++i) {
        if (kTeardown[i].type == type) return i;
    }
    return sizeof(kTeardown) / sizeof(kTeardown[0]);
}

// One teardown step between its two trace lines.
template <typename Step>
void traced(int line, Step step) {
    veskLog("mv sdk debug: %s %d\n", "shutdown", line);
    step();
    veskLog("mv sdk debug: %s %d\n", "shutdown", line);
}

// What every service builder gets.
struct BuildInputs {
    const SinkContext& context;
    const MiravoSettings& settings;
    const std::shared_ptr<VeskReceiver>& receiver;
};

std::shared_ptr<LinuxVideoSink> buildVideo(const PlannedService& service, const BuildInputs& in) {
    return std::make_shared<LinuxVideoSink>(in.receiver, service.serviceId, in.settings,
                                            *in.context.config, in.context.session,
                                            in.context.video, in.context.firstFrame);
}

std::shared_ptr<LinuxInputSource> buildInput(const PlannedService& service, const BuildInputs& in) {
    return std::make_shared<LinuxInputSource>(in.receiver, service.serviceId,
                                              in.settings.mScreenWidth, in.settings.mScreenHeight);
}

std::shared_ptr<LinuxAudioSink> buildAudio(const PlannedService& service, const BuildInputs& in) {
    return makeLinuxAudioSink(in.receiver, service.serviceId, service.codec, service.streamType,
                              service.sampleRate, service.channels, *in.context.config,
                              in.context.audio);
}

std::shared_ptr<LinuxAudioSource> buildMicrophone(const PlannedService& service,
                                                  const BuildInputs& in) {
    return std::make_shared<LinuxAudioSource>(in.receiver, service.serviceId, in.context.microphone,
                                              in.settings.mMicInitCmd, in.settings.mMicUninitCmd);
}

std::shared_ptr<LinuxSensorSource> buildSensor(const PlannedService& service,
                                               const BuildInputs& in) {
    return std::make_shared<LinuxSensorSource>(in.receiver, service.serviceId);
}

std::shared_ptr<LinuxBluetoothEndpoint> buildBluetooth(const PlannedService& service,
                                                       const BuildInputs& in) {
    return std::make_shared<LinuxBluetoothEndpoint>(in.receiver, service.serviceId,
                                                    in.context.bluetooth, in.settings.mAudioEnable,
                                                    in.settings.mAutoEnableBt);
}

std::shared_ptr<LinuxWifiProjectionEndpoint> buildWifiProjection(const PlannedService& service,
                                                                 const BuildInputs& in) {
    const MiravoSettings& s = in.settings;
    AccessPointCredentials accessPoint;
    accessPoint.ssid = s.mSsid;
    accessPoint.passphrase = s.mPassphrase;
    accessPoint.securityMode = s.mSecurityMode;
    accessPoint.accessPointType = s.mAccessPointType;
    accessPoint.channel = s.mChannel;
    return std::make_shared<LinuxWifiProjectionEndpoint>(in.receiver, service.serviceId, s.mBssid,
                                                         std::move(accessPoint));
}

std::shared_ptr<LinuxMediaPlaybackStatusEndpoint> buildMediaStatus(const PlannedService& service,
                                                                   const BuildInputs& in) {
    return std::make_shared<LinuxMediaPlaybackStatusEndpoint>(in.receiver, service.serviceId,
                                                              in.context.media);
}

std::shared_ptr<LinuxNavigationStatusEndpoint> buildNavigation(const PlannedService& service,
                                                               const BuildInputs& in) {
    return std::make_shared<LinuxNavigationStatusEndpoint>(
        in.receiver, service.serviceId, 1000, static_cast<int32_t>(in.settings.mScreenWidth),
        static_cast<int32_t>(in.settings.mScreenHeight), 0, vesk::NavigationStatusService::ENUM);
}

std::shared_ptr<LinuxPhoneStatusEndpoint> buildPhoneStatus(const PlannedService& service,
                                                           const BuildInputs& in) {
    return std::make_shared<LinuxPhoneStatusEndpoint>(in.receiver, service.serviceId,
                                                      in.context.phone, in.settings.mDprint);
}

void setIdentity(Controller& control, const MiravoSettings& s) {
    control.mHeadUnitName = s.mHuName;
    control.mCarManufacturer = s.mCarManufacturer;
    control.mCarModel = s.mCarModel;
    control.mCarYear = s.mCarYear;
    control.mCarId = s.mCarId;
    control.mHeadUnitManufacturer = s.mHuManufacturer;
    control.mHeadUnitModel = s.mHuModel;
    control.mHeadUnitSoftwareBuild = s.mHuSwBuild;
    control.mHeadUnitSoftwareVersion = s.mHuSwVersion;
}

// Read and handed to the TLS wrapper before the phone connected.
bool acceptCredentials(Controller& control, const PreparedLink& link) {
    const bool ready = link.outcome == PreparedLink::Outcome::kReady;
    control.setCredentialsReady(ready);
    switch (link.outcome) {
        case PreparedLink::Outcome::kReady:
            veskLog("TLS credentials set");
            break;
        case PreparedLink::Outcome::kCredentialsRefused:
            veskLog("TLS credentials refused by the TLS layer");
            break;
        case PreparedLink::Outcome::kCredentialsMissing:
        case PreparedLink::Outcome::kOrganisationRefused:  // Ended the build before this.
            veskLog("TLS credentials missing");
            break;
    }
    return ready;
}

void setSessionSettings(Controller& control, const MiravoSettings& s) {
    int position = s.mDriverPosition;
    if (!vesk::DriverPosition_IsValid(position)) {
        veskLog("driver position %d is not 0 to 3, using 0", position);
        position = 0;
    }
    control.mDriverPosition = position;
    control.mSessionConfiguration = (s.mHideClock ? vesk::UI_CONFIG_HIDE_CLOCK : 0) |
                                    (s.mHidePhoneSignal ? vesk::UI_CONFIG_HIDE_PHONE_SIGNAL : 0) |
                                    (s.mHideBatteryLevel ? vesk::UI_CONFIG_HIDE_BATTERY_LEVEL : 0);
}

template <typename Adapter>
void forgetIf(std::shared_ptr<Adapter>& field, const ServiceAdapter* adapter) {
    if (field && static_cast<const ServiceAdapter*>(field.get()) == adapter) field.reset();
}

}  // namespace

struct Sink::Forwarded {
    std::shared_ptr<LinuxController> controller;
    std::shared_ptr<LinuxVideoSink> video;
    std::shared_ptr<LinuxInputSource> input;
    std::shared_ptr<LinuxSensorSource> sensor;
    std::shared_ptr<LinuxBluetoothEndpoint> bluetooth;

    void forget(const ServiceAdapter* adapter) {
        forgetIf(controller, adapter);
        forgetIf(video, adapter);
        forgetIf(input, adapter);
        forgetIf(sensor, adapter);
        forgetIf(bluetooth, adapter);
    }
};

Sink::Sink() : mForwarded(new Forwarded) {}

Sink::~Sink() {
    // After a finished run() the fields are already null, so the steps find nothing to shut down;
    // the teardownBegins hook, if set, is still called again.
    shutdown();
}

// ---------------------------------------------------------------------------------------------
// Building.

bool Sink::init(const SinkContext& context, std::unique_ptr<PreparedLink> link,
                const MiravoSettings& settings) {
    Autolock hold(mLock);
    veskLog("Miravo Sink init");
    if (!empty()) shutdownLocked();  // A connection left over: replaced whole.
    mContext = context;
    {
        std::lock_guard<std::mutex> files(mAdapterLock);
        mCredentialFiles = {settings.mClientCertFile, settings.mRootCertFile};
    }
    if (initLocked(context, settings, std::move(link))) return true;
    veskLog("Miravo Sink init failed, releasing what was built");
    shutdownLocked();
    return false;
}

bool Sink::initLocked(const SinkContext& context, const MiravoSettings& settings,
                      std::unique_ptr<PreparedLink> link) {
    if (context.config == nullptr) {
        veskLog("Miravo Sink: no configuration to build with");
        return false;
    }
    if (!link) link = PreparedLink::prepare(settings);
    const std::shared_ptr<LinuxController> controller =
        buildLink(context, settings, std::move(link));
    if (!controller) return false;
    const std::shared_ptr<VeskReceiver> receiver = this->receiver();

    bool ok = true;
    for (const PlannedService& service :
         planServices(settings.mAudioEnable, settings.mAacSupport).services) {
        if (service.type == ServiceType::kController) continue;  // Part of the link.
        if (buildService(service, context, settings, receiver)->init()) continue;
        ok = false;
        if (service.type == ServiceType::kInput) {  // Nothing after it is built.
            veskLog("InputSource init fail!");
            return false;
        }
    }

    auto transport = std::make_shared<PipeTransport>(receiver, context.accessory);
    controller->setTransport(transport);
    {
        std::lock_guard<std::mutex> hold(mAdapterLock);
        mTransport = transport;
    }
    if (!ok) veskLog("Miravo Sink: an adapter failed to initialise");
    return ok;
}

std::shared_ptr<LinuxController> Sink::buildLink(const SinkContext& context,
                                                 const MiravoSettings& settings,
                                                 std::unique_ptr<PreparedLink> link) {
    if (link->outcome == PreparedLink::Outcome::kOrganisationRefused) {
        veskLog("TLS peer organisation setting refused (empty, 20 bytes or longer, or with NUL)");
        return nullptr;
    }
    std::unique_ptr<VeskService::IPingService> ping(
        new VeskService::PingService(1000, 3000, 200, 5));
    auto receiver = std::make_shared<VeskReceiver>(std::move(link->tls), std::move(ping));
    auto controller =
        std::make_shared<LinuxController>(receiver, *context.config, context.session, context.stop);
    {
        std::lock_guard<std::mutex> hold(mAdapterLock);
        mReceiver = receiver;
    }
    publish(ServiceType::kController, controller, &mForwarded->controller);
    if (!controller->init()) {
        veskLog("Miravo Sink receiver init failed");
        return nullptr;
    }
    Controller& control = receiver->controller();
    setIdentity(control, settings);
    if (!acceptCredentials(control, *link)) return nullptr;
    setSessionSettings(control, settings);
    return controller;
}

std::shared_ptr<ServiceAdapter> Sink::buildService(const PlannedService& service,
                                                   const SinkContext& context,
                                                   const MiravoSettings& settings,
                                                   const std::shared_ptr<VeskReceiver>& receiver) {
    const BuildInputs in{context, settings, receiver};
    Forwarded& typed = *mForwarded;
    const ServiceType type = service.type;
    switch (type) {
        case ServiceType::kController:
            break;
        case ServiceType::kVideo:
            return publish(type, buildVideo(service, in), &typed.video);
        case ServiceType::kInput:
            return publish(type, buildInput(service, in), &typed.input);
        case ServiceType::kAudio:
            return publish(type, buildAudio(service, in));
        case ServiceType::kMicrophone:
            return publish(type, buildMicrophone(service, in));
        case ServiceType::kSensor:
            return publish(type, buildSensor(service, in), &typed.sensor);
        case ServiceType::kBluetooth:
            return publish(type, buildBluetooth(service, in), &typed.bluetooth);
        case ServiceType::kWifiProjection:
            return publish(type, buildWifiProjection(service, in));
        case ServiceType::kMediaStatus:
            return publish(type, buildMediaStatus(service, in));
        case ServiceType::kNavigation:
            return publish(type, buildNavigation(service, in));
        case ServiceType::kPhoneStatus:
            return publish(type, buildPhoneStatus(service, in));
    }
    return nullptr;
}

template <typename Adapter>
std::shared_ptr<ServiceAdapter> Sink::publish(ServiceType type, std::shared_ptr<Adapter> adapter,
                                              std::shared_ptr<Adapter>* typed) {
    std::lock_guard<std::mutex> hold(mAdapterLock);
    if (typed != nullptr) *typed = adapter;
    const size_t rank = teardownRank(type);
    const auto at = std::find_if(mServices.begin(), mServices.end(),
                                 [rank](const Service& s) { return teardownRank(s.type) > rank; });
    mServices.insert(at, Service{type, adapter});
    return adapter;
}

// ---------------------------------------------------------------------------------------------
// Running and teardown.

void Sink::run() {
    mRunning.store(true);
    veskLog("mv sdk sink debug: %s %d\n", "run", __LINE__);
    std::shared_ptr<VeskReceiver> receiver;
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard<std::mutex> hold(mAdapterLock);
        // triggerShutdown() sets the flag under the same lock. A stop that came earlier leaves
        // both pointers null and the link is never started; one that comes later finds mTransport
        // and asks it to stop.
        if (!mStopRequested) {
            receiver = mReceiver;
            transport = mTransport;
        }
    }
    if (receiver && transport) {
        receiver->start();
        transport->start();
        veskLog("mv sdk sink debug: %s %d\n", "run", __LINE__);
        // Blocks with no lock held, so forwarders and triggerShutdown() keep working while the
        // link is up. The local pointers keep receiver and transport alive until run() returns,
        // even though shutdown() clears the members.
        transport->waitForExit();
    } else {
        veskLog("Miravo Sink: stopped before the link started");
    }
    veskLog("mv sdk sink debug: %s %d\n", "run", __LINE__);
    teardownDisplay();
    // Reached on both paths, so a run that was stopped before it began still releases what init()
    // built.
    shutdown();
    veskLog("mv sdk sink debug: %s %d\n", "run", __LINE__);
    // Cleared only after teardown, so the flag stays true while adapters are still being shut
    // down.
    mRunning.store(false);
    veskLog("Sink shutdown complete!");
}

// Only asks for the stop and does not wait for it; the thread in run() does the teardown. It does
// not take mLock, so a long init() cannot hold it up, and if no transport is published yet the
// flag alone makes the next run() skip the link.
void Sink::triggerShutdown() {
    veskLog("Triggered shutdown.");
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard<std::mutex> hold(mAdapterLock);
        mStopRequested = true;
        transport = mTransport;
    }
    // Called after mAdapterLock is released; the local pointer keeps the transport alive even if
    // teardown resets the member meanwhile.
    if (transport) transport->requestStop();
}

void Sink::rearm() {
    std::lock_guard<std::mutex> hold(mAdapterLock);
    // init() does not clear the flag, so without this call a newly built connection would be torn
    // down by run() without starting.
    mStopRequested = false;
}

void Sink::shutdown() {
    // Waits for an init() in progress on another thread, so teardown does not meet a half-built
    // connection.
    Autolock hold(mLock);
    shutdownLocked();
}

std::shared_ptr<ServiceAdapter> Sink::takeNext(ServiceType type) {
    std::unique_lock<std::mutex> hold(mAdapterLock);
    if (mServices.empty() || mServices.front().type != type) return nullptr;
    std::shared_ptr<ServiceAdapter> adapter = std::move(mServices.front().adapter);
    mServices.erase(mServices.begin());
    mForwarded->forget(adapter.get());
    mTeardownTrace.push_back(adapter->name());
    mIdle.wait(hold, [this] { return mInFlight == 0; });
    return adapter;
}

void Sink::shutdownLocked() {
    // Every adapter is taken out before it is shut down.
    traced(__LINE__, [this] {
        {
            std::lock_guard<std::mutex> hold(mAdapterLock);
            mTeardownTrace.clear();
        }
        if (mContext.teardownBegins) mContext.teardownBegins();
        // The heartbeat goes first: no ping may find a half torn-down link.
        std::shared_ptr<VeskReceiver> receiver = this->receiver();
        if (receiver && receiver->controller().pingService() != nullptr) {
            receiver->controller().pingService()->shutdown();
        }
    });
    for (const TeardownStep& step : kTeardown) {
        traced(step.line, [this, &step] {
            while (const std::shared_ptr<ServiceAdapter> adapter = takeNext(step.type)) {
                adapter->shutdown();
            }
        });
    }
    traced(__LINE__, [this] {
        std::shared_ptr<VeskReceiver> receiver;
        {
            std::lock_guard<std::mutex> hold(mAdapterLock);
            receiver = std::move(mReceiver);
        }
        if (receiver) receiver->shutdown();
    });
    traced(__LINE__, [this] {
        std::lock_guard<std::mutex> hold(mAdapterLock);
        mTransport.reset();
    });
}

// ---------------------------------------------------------------------------------------------
// Forwarders.

template <typename Adapter, typename Call>
void Sink::forward(std::shared_ptr<Adapter>& field, Call call) {
    std::shared_ptr<Adapter> adapter;
    {
        std::lock_guard<std::mutex> hold(mAdapterLock);
        adapter = field;
        if (!adapter) return;
        ++mInFlight;
    }
    // Given back however the call ends, or the next teardown would wait for it for ever.
    struct InFlight {
        Sink& sink;
        ~InFlight() {
            std::lock_guard<std::mutex> hold(sink.mAdapterLock);
            if (--sink.mInFlight == 0) sink.mIdle.notify_all();
        }
    } inFlight{*this};
    call(*adapter);
}

void Sink::setVideoFocus(int mode, bool flag) {
    forward(mForwarded->video, [&](LinuxVideoSink& a) { a.setVideoFocus(mode, flag); });
}

void Sink::setAudioFocus(int state, bool flag) {
    forward(mForwarded->controller, [&](LinuxController& a) { a.setAudioFocus(state, flag); });
}

void Sink::setNightMode(bool night) {
    forward(mForwarded->sensor, [&](LinuxSensorSource& a) { a.reportNightModeData(night); });
}

void Sink::setGear(int gear) {
    forward(mForwarded->sensor, [&](LinuxSensorSource& a) { a.reportGearData(gear); });
}

void Sink::sendKeyEvent(unsigned int code, bool down) {
    forward(mForwarded->input, [&](LinuxInputSource& a) { a.sendKeyEvent(code, down); });
}

void Sink::sendTouchScreenEvent(unsigned int x, unsigned int y, int action) {
    forward(mForwarded->input, [&](LinuxInputSource& a) { a.sendTouchEvent(x, y, action); });
}

void Sink::sendRotateEvent(int delta) {
    forward(mForwarded->input, [&](LinuxInputSource& a) { a.sendRotateEvent(delta); });
}

void Sink::sendBluetoothAuthData(const std::string& data) {
    forward(mForwarded->bluetooth, [&](LinuxBluetoothEndpoint& a) { a.sendAuthData(data); });
}

// ---------------------------------------------------------------------------------------------

std::string Sink::readCredential(const char* what, std::string CredentialFiles::*file) const {
    std::string path;
    {
        std::lock_guard<std::mutex> hold(mAdapterLock);
        path = mCredentialFiles.*file;
    }
    std::string pem;
    readPemFile(what, path, false, &pem);
    return pem;
}

std::string Sink::getClientCert() const {
    return readCredential("client certificate", &CredentialFiles::clientCert);
}

std::string Sink::getRootCert() const {
    return readCredential("root certificate", &CredentialFiles::rootCert);
}

bool Sink::empty() const {
    std::lock_guard<std::mutex> hold(mAdapterLock);
    return mServices.empty() && !mReceiver && !mTransport;
}

std::vector<std::string> Sink::teardownTrace() const {
    std::lock_guard<std::mutex> hold(mAdapterLock);
    return mTeardownTrace;
}

std::shared_ptr<VeskReceiver> Sink::receiver() const {
    std::lock_guard<std::mutex> hold(mAdapterLock);
    // Returns a copy made under the lock, so the receiver stays alive for the caller even if
    // teardown empties the member right after.
    return mReceiver;
}

}  // namespace libmiravo
