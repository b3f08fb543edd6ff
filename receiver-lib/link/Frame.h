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
// Bytes held by the messages being joined on all channels of a connection together.
constexpr uint64_t FRAME_MAX_REASSEMBLY_BYTES = 2ull * FRAME_MAX_MESSAGE_LENGTH;
// First buffer of a message being joined (at most its total)...
constexpr uint32_t FRAME_REASSEMBLY_STEP = 64 * 1024;
// ...which, once full, grows this many times (up to the total): a message holds at most
// this many times the plaintext it has received.
constexpr uint32_t FRAME_REASSEMBLY_GROWTH = 64;
// Replies the peer provokes (anything queued while a received frame is handled) that may
// wait for the writer at once: one largest message, or a fragment count's worth of frames.
constexpr uint64_t FRAME_MAX_QUEUED_REPLY_BYTES = FRAME_MAX_MESSAGE_LENGTH + 64 * 1024;
constexpr uint32_t FRAME_MAX_QUEUED_REPLY_FRAMES = 4096;

// One wire frame in memory. Never owns its bytes directly: payload points into
// buffer.
struct Frame {
    uint8_t channel = 0;               // Channel id; 0 is the control channel.
    uint8_t flags = 0;                 // As on the wire.
    uint16_t length = 0;               // Payload bytes (plaintext once decrypted).
    uint32_t totalLength = 0;          // FRAG_FIRST only, else 0.
    uint8_t* payload = nullptr;        // Unowned; first payload byte, inside buffer.
    std::shared_ptr<IoBuffer> buffer;  // Shared; holds the payload and keeps it alive.
    bool reply = false;                // Outgoing, provoked by the peer: counts against the
                                       // connection's reply budget while queued.

    uint8_t fragKind() const { return flags & FRAME_FLAG_FRAG_MASK; }
};
