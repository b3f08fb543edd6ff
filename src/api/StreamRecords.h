#pragma once

// Plain records the library hands to the host's listeners. The host is built against
// this layout: member order and widths are fixed. A record lives only for the duration
// of the listener call that passes it; copy what must be kept. The std::string members
// tie the host to the C++ standard library ABI the library was built with.

#include <cstdint>
#include <string>

namespace libmiravo {

// The video stream; refreshed before every IVideoListener::onStreamStart.
struct VideoStreamInfo {
    uint8_t codec;           // 0 H.264 baseline, 1 VP9, 2 AV1, 3 H.265.
    uint16_t width;          // Chosen video width in pixels.
    uint16_t height;         // Chosen video height in pixels.
    uint16_t x;              // Left offset of the visible area: width margin / 2.
    uint16_t y;              // Top offset of the visible area: height margin / 2.
    uint16_t visibleWidth;   // Width minus width margin.
    uint16_t visibleHeight;  // Height minus height margin.
};

// One audio output stream or the microphone.
struct AudioStreamInfo {
    uint8_t stream;       // 0 guidance, 1 system audio, 2 media, 3 telephony, 4 voice.
    uint8_t codec;        // 0 PCM, 1 AAC-LC, 2 AAC-LC in ADTS framing.
    uint16_t sampleRate;  // Samples per second.
    uint8_t channels;     // 1 or 2.
    uint8_t bits;         // Bits per sample: 16.
    uint32_t reserved;    // Always 0.
};

// One media playback status from the phone; texts are the phone's bytes, unchecked.
struct MediaStatusInfo {
    uint8_t state;  // 1 stopped, 2 playing, 3 paused.
    std::string text2;
    uint16_t value3;  // Low 16 bits of the phone's value.
    uint8_t flag4;
    uint8_t flag5;
    uint8_t flag6;
};

// One media playback metadata from the phone; members in the order of the message's
// fields 1, 3, 2, 4 and 5.
struct MediaMetadataInfo {
    std::string text1;
    std::string text3;
    std::string text2;
    std::string text4;
    std::string text5;
    uint16_t value6;  // Low 16 bits of the phone's value.
    uint8_t value7;   // Low byte of the phone's value.
};

}  // namespace libmiravo
