#include "VeskReceiver.h"

#include <cstring>

#include "PingService.h"
#include "ProtoLogHandler.h"
#include "ProtocolEndpointBase.h"
#include "SslWrapper.h"
#include "VeskLog.h"
#include "protos.pb.h"

VeskReceiver::VeskReceiver()
    : VeskReceiver(std::unique_ptr<ISslWrapper>(new SslWrapper()),
                   std::unique_ptr<VeskService::IPingService>(
                       new VeskService::PingService(1000, 3000, 200, 5))) {}

VeskReceiver::VeskReceiver(std::unique_ptr<ISslWrapper> ssl,
                           std::unique_ptr<VeskService::IPingService> ping)
    : mController(&mRouter, std::move(ssl), std::move(ping)) {
    // The parameter `ping` was moved from and is empty by now, so the service is fetched back from
    // its new owner. It may be null, in which case neither link is made; shutdown repeats the
    // check.
    VeskService::IPingService* pingService = mController.pingService();
    if (pingService != nullptr) {
        pingService->setControllerCallbacks(&mController);
        mRouter.registerConnectionConfigurationListener(pingService);
    }
}

bool VeskReceiver::init(const std::shared_ptr<IControllerCallbacks>& callbacks) {
    VeskUtil::InstallProtobufLogHandler();
    bool ok = mChannelManager.init(&mRouter);
    // The call stands left of `&& ok`, so it runs even after a failed step, and a later success
    // cannot hide the failure: false from the channel manager and true here still give false.
    ok = mRouter.init(&mChannelManager) && ok;
    // Set before the control channel is opened, so the controller has its callbacks by the time
    // the channel exists.
    mController.setCallbacks(callbacks);
    ok = mRouter.openControlChannel(&mController) && ok;
    return ok;
}

int VeskReceiver::start() { return mController.start(); }

bool VeskReceiver::registerService(ProtocolEndpointBase* endpoint) {
    return mRouter.registerService(endpoint);
}

bool VeskReceiver::updateService(ProtocolEndpointBase* endpoint) {
    // A replacement the router refuses ends here, so nothing is announced to the phone for it.
    if (!mRouter.updateService(endpoint)) return false;
    mController.sendServiceDiscoveryUpdate(endpoint);
    return true;
}

bool VeskReceiver::setTransportConfigurationListener(
    std::shared_ptr<IConnectionConfigurationCallbacks> callbacks) {
    // The router holds a raw pointer to the first adapter; replacing the adapter would free the
    // object behind that pointer.
    if (mConfigurationAdapter) return false;
    mConfigurationAdapter =
        std::make_shared<ConnectionConfigurationCallbacksAdapter>(std::move(callbacks));
    mRouter.registerConnectionConfigurationListener(mConfigurationAdapter.get());
    return true;
}

void VeskReceiver::shutdown() {
    if (mController.pingService() != nullptr) mController.pingService()->shutdown();
    if (mController.sslWrapper() != nullptr) mController.sslWrapper()->shutdown();
    mRouter.shutdown();
    mChannelManager.shutdown();
    // What the link's repeated lines left out is told before the next link starts.
    VeskUtil::ReportLeftOutLogLines();
}

int VeskReceiver::getAdditionalBytesToRead(const uint8_t* header) {
    return mChannelManager.getAdditionalBytesToRead(header);
}

std::shared_ptr<IoBuffer> VeskReceiver::allocateBuffer(unsigned int size) {
    return std::make_shared<IoBuffer>(size);
}

int VeskReceiver::queueIncoming(const std::shared_ptr<IoBuffer>& frameBytes) {
    return mChannelManager.queueIncoming(frameBytes);
}

int VeskReceiver::queueIncoming(const void* data, unsigned int length) {
    // Null is accepted together with length 0, which queues an empty buffer.
    if (data == nullptr && length > 0) return vesk::STATUS_INTERNAL_ERROR;
    std::shared_ptr<IoBuffer> buffer = allocateBuffer(length);
    if (length > 0) std::memcpy(buffer->data, data, length);
    return queueIncoming(buffer);
}

bool VeskReceiver::getEncodedFrame(IoBuffer* out) { return mChannelManager.getEncodedFrame(out); }

bool VeskReceiver::takeFinalFrame(IoBuffer* out) { return mChannelManager.takeFinalFrame(out); }

bool VeskReceiver::hasFinalFrame() { return mChannelManager.hasFinalFrame(); }

bool VeskReceiver::flushControllerChannelQueue() { return mChannelManager.flushOutgoing(); }

void VeskReceiver::prepareShutdown() { mChannelManager.prepareShutdown(); }
