#pragma once

#include <cstdint>
#include <memory>

#include "IoBuffer.h"

// What an audio sink calls on the host side, on the transport's reader thread. One object
// serves one configuration of the sink.
class IAudioSinkCallbacks {
public:
    IAudioSinkCallbacks() = default;
    virtual ~IAudioSinkCallbacks() = default;

    IAudioSinkCallbacks(const IAudioSinkCallbacks&) = delete;
    IAudioSinkCallbacks& operator=(const IAudioSinkCallbacks&) = delete;

    // Byte form; the sink never calls it.
    virtual void dataAvailableCallback(int sessionId, uint64_t timestamp, unsigned char* data,
                                       unsigned int length) = 0;
    // One audio block inside the received buffer: `data` points into `buffer`.
    virtual void dataAvailableCallback(int sessionId, uint64_t timestamp,
                                       const std::shared_ptr<IoBuffer>& buffer,
                                       unsigned char* data, unsigned int length) = 0;
    virtual int codecConfigCallback(unsigned char* data, unsigned int length) = 0;
    // 0 accepts the codec; asked of every object of the sink.
    virtual int setupCallback(int codecType) = 0;
    virtual void playbackStartCallback(int sessionId) = 0;
    virtual void playbackStopCallback(int sessionId) = 0;
};
