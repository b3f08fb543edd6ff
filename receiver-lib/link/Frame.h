#pragma once

#include <cstdint>
#include <memory>

#include "IoBuffer.h"

constexpr uint8_t FRAME_FLAG_FRAG_MASK = 0x03;
constexpr uint8_t FRAME_FLAG_CONTROL = 0x04;
constexpr uint8_t FRAME_FLAG_ENCRYPTED = 0x08;
constexpr uint32_t FRAME_MAX_MESSAGE_LENGTH = 1u << 24;
constexpr unsigned int FRAME_MAX_FRAGMENT_SIZE = 0x3F00;  // Plaintext bytes per frame.
constexpr unsigned int FRAME_HEADER_SIZE = 4;
constexpr unsigned int FRAME_FIRST_HEADER_SIZE = 8;       // FRAG_FIRST adds the total length.
constexpr unsigned int FRAME_MAX_WIRE_LENGTH = 0xFFFF;    // Largest length field.
// Fragments one message may be cut into (a 16 MiB message takes 1041 full fragments).
constexpr unsigned int FRAME_MAX_FRAGMENTS_PER_MESSAGE = 4096;

// One wire frame in memory. Never owns its bytes directly: payload points into
// buffer.
struct Frame {
    uint8_t channel = 0;               // Channel id; 0 is the control channel.
    uint8_t flags = 0;                 // As on the wire.
    uint16_t length = 0;               // Payload bytes (plaintext once decrypted).
    uint32_t totalLength = 0;          // FRAG_FIRST only, else 0.
    uint8_t* payload = nullptr;        // Unowned; first payload byte, inside buffer.
    std::shared_ptr<IoBuffer> buffer;  // Shared; holds the payload and keeps it alive.

    uint8_t fragKind() const { return flags & FRAME_FLAG_FRAG_MASK; }
};
