#pragma once

// Reassembly of fragmented messages: the budget of the bytes that the messages being joined
// hold, the buffers charged to it, and the join of one fragment (Reassembly.cpp tells how).
//
// Who may add to the budget: only the join (reassembleFragment, on the reader thread that runs
// ChannelManager::queueIncoming) makes or grows a ReassemblyBuffer, so nothing is charged
// between the budget's check and the charge it allows. Any thread may free one (a channel
// closed or refused from another thread drops its message), which only gives bytes back.
// A buffer is charged by its own lifetime: from its making until it is freed or handed over
// as a message, so no path can count it twice or never.

#include <atomic>
#include <cstdint>
#include <memory>

#include "IoBuffer.h"

class Channel;
class FragmentJoin;
class ISslWrapper;
struct Frame;

// The bytes held by the messages being joined on all channels of a connection, at most
// FRAME_MAX_REASSEMBLY_BYTES once a fragment is joined (while a buffer grows, the smaller
// one counts until it is freed, as both are held). Outlives every buffer charged to it.
class ReassemblyBudget {
public:
    ReassemblyBudget() = default;
    ReassemblyBudget(const ReassemblyBudget&) = delete;
    ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

    uint64_t held() const { return mHeld.load(); }

    // The capacity the buffer of a message being joined grows to from `capacity`;
    // `capacity` itself (and the bytes it would have held in `wouldHold`) when the budget
    // allows no growth. `started`: the message already holds a buffer.
    uint32_t growth(uint32_t capacity, uint32_t total, bool started, uint64_t* wouldHold) const;

private:
    friend class ReassemblyBuffer;

    std::atomic<uint64_t> mHeld{0};  // Capacity of every live charged buffer.
};

// The buffer of a message being joined, charged to its budget for its capacity while it
// lives. Move-only; made only by the join.
class ReassemblyBuffer {
public:
    ReassemblyBuffer() = default;
    ~ReassemblyBuffer() { release(); }

    ReassemblyBuffer(ReassemblyBuffer&& other) noexcept;
    ReassemblyBuffer& operator=(ReassemblyBuffer&& other) noexcept;
    ReassemblyBuffer(const ReassemblyBuffer&) = delete;
    ReassemblyBuffer& operator=(const ReassemblyBuffer&) = delete;

    // The bytes; empty for no buffer.
    const std::shared_ptr<IoBuffer>& bytes() const { return mBytes; }
    // Bytes charged for it (its capacity), 0 for no buffer.
    uint32_t capacity() const { return mCharged; }

    // The bytes, now no longer charged (a completed message); empty for no buffer.
    std::shared_ptr<IoBuffer> handOver();

private:
    friend class FragmentJoin;

    // A new buffer of `capacity` bytes, charged to `budget`.
    ReassemblyBuffer(ReassemblyBudget* budget, uint32_t capacity);

    void release();

    ReassemblyBudget* mBudget = nullptr;  // Unowned; empty for no buffer.
    std::shared_ptr<IoBuffer> mBytes;     // Shared with the join that writes into it.
    uint32_t mCharged = 0;                // Added to the budget by the making.
};

// Outcome of joining one fragment.
enum class FragmentJoinResult {
    kJoined,       // The channel's message holds the fragment's plaintext (a first one starts it).
    kWithoutData,  // An encrypted continuation without plaintext: consumed, nothing changed.
    kFailed,       // A bound broke or the message was dropped meanwhile (logged): the message
                   // is to be dropped and the link ends with a framing error.
};

// Joins one fragment (not FRAG_UNFRAGMENTED) that checkFragment accepted into the channel's
// message, decrypting it through `ssl` (plain when empty). Reader thread only.
FragmentJoinResult reassembleFragment(ReassemblyBudget* budget, Channel* channel,
                                      const Frame& frame, ISslWrapper* ssl);

// The channel's message once its last fragment is joined: exactly its total (else logged,
// and empty), handed over, and the channel free for the next one.
std::shared_ptr<IoBuffer> takeJoinedMessage(Channel* channel);

// Log lines shared with the unfragmented path.
// Why ISslWrapper::decryptFrame failed (an overrun the wrapper logged itself).
void logDecryptFailure(int failure);
// The message being joined on `channel` was dropped meanwhile (Channel::clearIncoming).
void logDroppedWhileJoined(uint8_t channel);
