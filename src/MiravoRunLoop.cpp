#include "MiravoRunLoop.h"

#include "IAccessoryCommunication.h"
#include "PreparedLink.h"
#include "Sink.h"
#include "Timers.h"
#include "VeskLog.h"

namespace libmiravo {

MiravoRunLoop::MiravoRunLoop(IRunLoopOwner* owner) : mOwner(owner) {
    setName("mv-runloop");
}

MiravoRunLoop::~MiravoRunLoop() {
    join();
}

void MiravoRunLoop::run() {
    mFinishing.store(false);
    veskLog("Miravo Run Loop Start");
    mOwner->setStopping(false);
    IAccessoryCommunication* accessory = mOwner->accessory();
    const std::shared_ptr<Sink> sink = mOwner->sink();
    const bool canConnect = accessory != nullptr && sink;
    // A phone that connects once the host has seen Connecting is this run's, even while the
    // run still prepares.
    if (canConnect) accessory->expectPhone();
    mOwner->setState(State::Connecting);

    if (canConnect) {
        // One snapshot serves the whole run: the link, the accessory, the timeout, the Sink.
        MiravoSettings settings = mOwner->settings();
        // The credentials and the TLS context need no socket: they are ready before the
        // phone is even told where to connect, and the accept goes straight to the link.
        std::unique_ptr<PreparedLink> link = PreparedLink::prepare(settings);
        // The accessory refreshes the access-point values of the snapshot it hands the phone.
        if (accessory->init(mOwner->connectTransport(), &settings)) {
            veskLog("Miravo Run Loop Start!");
            if (!stopRequested()) {
                const bool ready = accessory->waitConnectionReady();
                accessory->start();
                mOwner->timers().startTimer(Timers::kMonitor);
                if (ready) {
                    // A phone that connects but never streams must not hold Connecting.
                    const int timeout = settings.mConnectTimeout;
                    mOwner->timers().startTimer(
                        Timers::kConnTimeout,
                        static_cast<unsigned int>(timeout > 0 ? timeout
                                                              : kDefaultConnectTimeoutMs));
                }
                if (!mOwner->stopping() && !stopRequested() &&
                    sink->init(mOwner->sinkContext(), std::move(link), settings)) {
                    sink->run();
                }
                veskLog("Miravo Sink Run Loop exit!");
            }
        } else {
            veskLog("Miravo accessory init failed");
        }
        mOwner->shutdown();
    }
    mOwner->timers().stopTimer(Timers::kConnTimeout);
    mFinishing.store(true);
    mOwner->setStopping(false);
    mOwner->setState(State::Disconnect);
    veskLog("Miravo Run Loop End");
}

}  // namespace libmiravo
