#include "Sink.h"

#include <array>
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
#include "MiravoConfig.h"
#include "PingService.h"
#include "PipeTransport.h"
#include "PreparedLink.h"
#include "SslWrapper.h"
#include "VeskLog.h"
#include "VeskReceiver.h"
#include "protos.pb.h"

namespace libmiravo {

struct Sink::Adapters {
    std::shared_ptr<LinuxController> controller;
    std::shared_ptr<LinuxVideoSink> video;
    std::shared_ptr<LinuxInputSource> input;
    std::array<std::shared_ptr<LinuxAudioSink>, kAudioSlotCount> audio;
    std::shared_ptr<LinuxAudioSource> microphone;
    std::shared_ptr<LinuxSensorSource> sensor;
    std::shared_ptr<LinuxBluetoothEndpoint> bluetooth;
    std::shared_ptr<LinuxWifiProjectionEndpoint> wifiProjection;
    std::shared_ptr<LinuxMediaPlaybackStatusEndpoint> mediaStatus;
    std::shared_ptr<LinuxNavigationStatusEndpoint> navigation;
    std::shared_ptr<LinuxPhoneStatusEndpoint> phoneStatus;
};

Sink::Sink() : mAdapters(new Adapters) {}

Sink::~Sink() {
    shutdown();
}

// ---------------------------------------------------------------------------------------------
// Building.

bool Sink::init(const SinkContext& context, std::unique_ptr<PreparedLink> link) {
    Autolock hold(mLock);
    veskLog("Miravo Sink init");
    if (!empty()) shutdownLocked();  // A connection left over: replaced whole.
    mContext = context;
    const MiravoSettings settings = MiravoConfig::instance()->settings();
    if (!link) link = PreparedLink::prepare(settings);
    if (initLocked(context, settings, std::move(link))) return true;
    veskLog("Miravo Sink init failed, releasing what was built");
    shutdownLocked();
    return false;
}

bool Sink::initLocked(const SinkContext& context, const MiravoSettings& s,
                      std::unique_ptr<PreparedLink> link) {
    const ServicePlan plan = planServices(s.mAudioEnable, s.mAacSupport);

    if (link->organisationRefused) {
        veskLog("TLS peer organisation setting refused (empty, 20 bytes or longer, or with NUL)");
        return false;
    }
    std::unique_ptr<VeskService::IPingService> ping(
        new VeskService::PingService(1000, 3000, 200, 5));
    auto receiver = std::make_shared<VeskReceiver>(std::move(link->tls), std::move(ping));
    auto controller = std::make_shared<LinuxController>(receiver, context.session, context.stop);
    publish(mAdapters->controller, controller, receiver);
    if (!receiver->init(controller)) {
        veskLog("Miravo Sink receiver init failed");
        return false;
    }

    Controller& control = receiver->controller();
    control.mHeadUnitName = s.mHuName;
    control.mCarManufacturer = s.mCarManufacturer;
    control.mCarModel = s.mCarModel;
    control.mCarYear = s.mCarYear;
    control.mCarId = s.mCarId;
    control.mHeadUnitManufacturer = s.mHuManufacturer;
    control.mHeadUnitModel = s.mHuModel;
    control.mHeadUnitSoftwareBuild = s.mHuSwBuild;
    control.mHeadUnitSoftwareVersion = s.mHuSwVersion;

    // Read and handed to the TLS wrapper before the phone connected.
    control.setCredentialsReady(link->credentialsSet);
    if (!link->credentialsSet) {
        veskLog(link->credentialsLoaded ? "TLS credentials refused by the TLS layer"
                                        : "TLS credentials missing");
        return false;
    }
    veskLog("TLS credentials set");

    int position = s.mDriverPosition;
    if (!vesk::DriverPosition_IsValid(position)) {
        veskLog("driver position %d is not 0 to 3, using 0", position);
        position = 0;
    }
    control.mDriverPosition = position;
    control.mSessionConfiguration = (s.mHideClock ? vesk::UI_CONFIG_HIDE_CLOCK : 0) |
                                    (s.mHidePhoneSignal ? vesk::UI_CONFIG_HIDE_PHONE_SIGNAL : 0) |
                                    (s.mHideBatteryLevel ? vesk::UI_CONFIG_HIDE_BATTERY_LEVEL : 0);

    auto video = std::make_shared<LinuxVideoSink>(receiver, plan.video, s, context.session,
                                                  context.video, context.firstFrame);
    publish(mAdapters->video, video);
    bool ok = video->init();

    auto input =
        std::make_shared<LinuxInputSource>(receiver, plan.input, s.mScreenWidth, s.mScreenHeight);
    publish(mAdapters->input, input);
    if (!input->init()) {
        veskLog("InputSource init fail!");
        return false;
    }

    for (const AudioSinkPlan& sink : plan.audio) {
        std::shared_ptr<LinuxAudioSink> audio =
            makeLinuxAudioSink(receiver, sink.serviceId, sink.codec, sink.streamType,
                               sink.sampleRate, sink.channels, context.audio);
        publish(mAdapters->audio[sink.slot], audio);
        ok = audio->init() && ok;
    }

    auto microphone = std::make_shared<LinuxAudioSource>(
        receiver, plan.microphone, context.microphone, s.mMicInitCmd, s.mMicUninitCmd);
    publish(mAdapters->microphone, microphone);
    ok = microphone->init() && ok;

    auto sensor = std::make_shared<LinuxSensorSource>(receiver, plan.sensor);
    publish(mAdapters->sensor, sensor);
    ok = sensor->init() && ok;

    auto bluetooth = std::make_shared<LinuxBluetoothEndpoint>(
        receiver, plan.bluetooth, context.bluetooth, s.mAudioEnable, s.mAutoEnableBt);
    publish(mAdapters->bluetooth, bluetooth);
    ok = bluetooth->init() && ok;

    AccessPointCredentials accessPoint;
    accessPoint.ssid = s.mSsid;
    accessPoint.passphrase = s.mPassphrase;
    accessPoint.securityMode = s.mSecurityMode;
    accessPoint.accessPointType = s.mAccessPointType;
    accessPoint.channel = s.mChannel;
    auto wifi = std::make_shared<LinuxWifiProjectionEndpoint>(receiver, plan.wifiProjection,
                                                              s.mBssid, std::move(accessPoint));
    publish(mAdapters->wifiProjection, wifi);
    ok = wifi->init() && ok;

    auto media = std::make_shared<LinuxMediaPlaybackStatusEndpoint>(receiver, plan.mediaStatus,
                                                                    context.media);
    publish(mAdapters->mediaStatus, media);
    ok = media->init() && ok;

    auto navigation = std::make_shared<LinuxNavigationStatusEndpoint>(
        receiver, plan.navigation, 1000, static_cast<int32_t>(s.mScreenWidth),
        static_cast<int32_t>(s.mScreenHeight), 0, vesk::NavigationStatusService::ENUM);
    publish(mAdapters->navigation, navigation);
    ok = navigation->init() && ok;

    auto phone = std::make_shared<LinuxPhoneStatusEndpoint>(receiver, plan.phoneStatus,
                                                            context.phone, s.mDprint);
    publish(mAdapters->phoneStatus, phone);
    ok = phone->init() && ok;

    auto transport = std::make_shared<PipeTransport>(receiver, context.accessory);
    controller->setTransport(transport);
    {
        std::lock_guard<std::mutex> hold(mAdapterLock);
        mTransport = transport;
    }
    if (!ok) veskLog("Miravo Sink: an adapter failed to initialise");
    return ok;
}

template <typename Adapter>
void Sink::publish(std::shared_ptr<Adapter>& field, std::shared_ptr<Adapter> adapter,
                   std::shared_ptr<VeskReceiver> receiver) {
    std::lock_guard<std::mutex> hold(mAdapterLock);
    field = std::move(adapter);
    if (receiver) mReceiver = std::move(receiver);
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
        if (!mStopRequested) {
            receiver = mReceiver;
            transport = mTransport;
        }
    }
    if (receiver && transport) {
        receiver->start();
        transport->start();
        veskLog("mv sdk sink debug: %s %d\n", "run", __LINE__);
        transport->waitForExit();
    } else {
        veskLog("Miravo Sink: stopped before the link started");
    }
    veskLog("mv sdk sink debug: %s %d\n", "run", __LINE__);
    teardownDisplay();
    shutdown();
    veskLog("mv sdk sink debug: %s %d\n", "run", __LINE__);
    mRunning.store(false);
    veskLog("Sink shutdown complete!");
}

void Sink::triggerShutdown() {
    veskLog("Triggered shutdown.");
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard<std::mutex> hold(mAdapterLock);
        mStopRequested = true;
        transport = mTransport;
    }
    if (transport) transport->requestStop();
}

void Sink::rearm() {
    std::lock_guard<std::mutex> hold(mAdapterLock);
    mStopRequested = false;
}

void Sink::shutdown() {
    Autolock hold(mLock);
    shutdownLocked();
}

template <typename Adapter>
std::shared_ptr<Adapter> Sink::take(std::shared_ptr<Adapter>& field) {
    std::unique_lock<std::mutex> hold(mAdapterLock);
    std::shared_ptr<Adapter> adapter = std::move(field);
    mIdle.wait(hold, [this] { return mInFlight == 0; });
    return adapter;
}

void Sink::shutdownLocked() {
    // Each step traced before and after; every adapter is taken out before it is shut down.
    struct Step {
        int line;
        std::function<void()> run;
    };
    const Step steps[] = {
        {__LINE__,
         [this] {
             if (mContext.teardownBegins) mContext.teardownBegins();
             // The heartbeat goes first: no ping may find a half torn-down link.
             std::shared_ptr<VeskReceiver> receiver = this->receiver();
             if (receiver && receiver->controller().pingService() != nullptr) {
                 receiver->controller().pingService()->shutdown();
             }
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->video)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->input)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->microphone)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             for (std::shared_ptr<LinuxAudioSink>& slot : mAdapters->audio) {
                 if (auto a = take(slot)) a->shutdown();
             }
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->sensor)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->controller)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->bluetooth)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->wifiProjection)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->mediaStatus)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->navigation)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             if (auto a = take(mAdapters->phoneStatus)) a->shutdown();
         }},
        {__LINE__,
         [this] {
             std::shared_ptr<VeskReceiver> receiver;
             {
                 std::lock_guard<std::mutex> hold(mAdapterLock);
                 receiver = std::move(mReceiver);
             }
             if (receiver) receiver->shutdown();
         }},
        {__LINE__,
         [this] {
             std::lock_guard<std::mutex> hold(mAdapterLock);
             mTransport.reset();
         }},
    };
    for (const Step& step : steps) {
        veskLog("mv sdk debug: %s %d\n", "shutdown", step.line);
        step.run();
        veskLog("mv sdk debug: %s %d\n", "shutdown", step.line);
    }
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
    call(*adapter);
    std::lock_guard<std::mutex> hold(mAdapterLock);
    if (--mInFlight == 0) mIdle.notify_all();
}

void Sink::setVideoFocus(int mode, bool flag) {
    forward(mAdapters->video, [&](LinuxVideoSink& a) { a.setVideoFocus(mode, flag); });
}

void Sink::setAudioFocus(int state, bool flag) {
    forward(mAdapters->controller, [&](LinuxController& a) { a.setAudioFocus(state, flag); });
}

void Sink::setNightMode(bool night) {
    forward(mAdapters->sensor, [&](LinuxSensorSource& a) { a.reportNightModeData(night); });
}

void Sink::setGear(int gear) {
    forward(mAdapters->sensor, [&](LinuxSensorSource& a) { a.reportGearData(gear); });
}

void Sink::sendKeyEvent(unsigned int code, bool down) {
    forward(mAdapters->input, [&](LinuxInputSource& a) { a.sendKeyEvent(code, down); });
}

void Sink::sendTouchScreenEvent(unsigned int x, unsigned int y, int action) {
    forward(mAdapters->input, [&](LinuxInputSource& a) { a.sendTouchEvent(x, y, action); });
}

void Sink::sendRotateEvent(int delta) {
    forward(mAdapters->input, [&](LinuxInputSource& a) { a.sendRotateEvent(delta); });
}

void Sink::sendBluetoothAuthData(const std::string& data) {
    forward(mAdapters->bluetooth, [&](LinuxBluetoothEndpoint& a) { a.sendAuthData(data); });
}

// ---------------------------------------------------------------------------------------------

std::string Sink::getPrivateKey() const {
    std::string key;
    readPemFile("private key", MiravoConfig::instance()->settings().mPrivateKeyFile, true, &key);
    return key;
}

std::string Sink::getClientCert() const {
    std::string cert;
    readPemFile("client certificate", MiravoConfig::instance()->settings().mClientCertFile, false,
                &cert);
    return cert;
}

std::string Sink::getRootCert() const {
    std::string root;
    readPemFile("root certificate", MiravoConfig::instance()->settings().mRootCertFile, false,
                &root);
    return root;
}

bool Sink::empty() const {
    std::lock_guard<std::mutex> hold(mAdapterLock);
    const Adapters& a = *mAdapters;
    for (const auto& slot : a.audio) {
        if (slot) return false;
    }
    return !a.controller && !a.video && !a.input && !a.microphone && !a.sensor && !a.bluetooth &&
           !a.wifiProjection && !a.mediaStatus && !a.navigation && !a.phoneStatus && !mReceiver &&
           !mTransport;
}

std::shared_ptr<VeskReceiver> Sink::receiver() const {
    std::lock_guard<std::mutex> hold(mAdapterLock);
    return mReceiver;
}

}  // namespace libmiravo
