/*
 * Translates playback messages from the phone into the host's own records. The endpoint calls the
 * callbacks object, which reaches the listener through the adapter, fills a record and hands it
 * over on the calling thread. Without a listener the endpoint is still registered and its messages
 * are dropped.
 */
#include "LinuxMediaPlaybackStatusEndpoint.h"

#include "IMediaPlaybackStatusCallbacks.h"
#include "IMediaStatusListener.h"

namespace libmiravo {

class MediaPlaybackStatusCallbacks : public IMediaPlaybackStatusCallbacks {
public:
    explicit MediaPlaybackStatusCallbacks(LinuxMediaPlaybackStatusEndpoint* owner)
        : mOwner(owner) {}

    void mediaPlaybackStatusCallback(const MediaPlaybackStatusStruct& status) override {
        IMediaStatusListener* listener = mOwner->mListener;
        if (listener == nullptr) return;
        // The record lives on the stack for this call only, so the listener must copy what it
        // wants to keep and not hold the pointer. The braces zero any field that is not set below.
        MediaStatusInfo info{};
        info.state = static_cast<uint8_t>(status.state);
        info.text2 = status.text2;
        // Keeps the low 16 bits: 70000 would arrive as 4464.
        info.value3 = static_cast<uint16_t>(status.value3);
        info.flag4 = status.flag4 ? 1 : 0;
        info.flag5 = status.flag5 ? 1 : 0;
        info.flag6 = status.flag6 ? 1 : 0;
        listener->onMediaStatus(&info);
    }

    void mediaPlaybackMetadataCallback(const MediaPlaybackMetadataStruct& metadata) override {
        IMediaStatusListener* listener = mOwner->mListener;
        if (listener == nullptr) return;
        MediaMetadataInfo info{};
        info.text1 = metadata.text1;
        info.text3 = metadata.text3;
        info.text2 = metadata.text2;
        info.text4 = metadata.text4;
        info.text5 = metadata.text5;
        info.value6 = static_cast<uint16_t>(metadata.value6);
        // Narrowed to 8 bits, so 300 would arrive as 44.
        info.value7 = static_cast<uint8_t>(metadata.value7);
        listener->onMediaMetadata(&info);
    }

private:
    LinuxMediaPlaybackStatusEndpoint* const mOwner;  // Not owned; the adapter that built this.
};

LinuxMediaPlaybackStatusEndpoint::LinuxMediaPlaybackStatusEndpoint(
    std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId, IMediaStatusListener* listener)
    : EndpointAdapter(receiver, makeEndpoint<MediaPlaybackStatusEndpoint>(*receiver, serviceId)),
      mListener(listener) {
    mCallbacks = std::make_shared<MediaPlaybackStatusCallbacks>(this);
}

LinuxMediaPlaybackStatusEndpoint::~LinuxMediaPlaybackStatusEndpoint() = default;

bool LinuxMediaPlaybackStatusEndpoint::init() {
    // Set before registration, so no message can arrive without a callbacks object to take it.
    mEndpoint->setCallbacks(mCallbacks);
    return registerEndpoint();
}

void LinuxMediaPlaybackStatusEndpoint::shutdown() {
    release("Shutting down media playback status");
}

}  // namespace libmiravo
