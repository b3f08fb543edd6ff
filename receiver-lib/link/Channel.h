#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Frame.h"
#include "Reassembly.h"

// One registered channel: outgoing frames waiting for the writer and the
// message being joined from received fragments. Each side has its own lock.
class Channel {
public:
    Channel(uint8_t id, int8_t priority);

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    uint8_t id() const { return mId; }
    uint8_t priority() const { return mPriority; }

    void enqueueOutgoing(const std::shared_ptr<Frame>& frame);
    // Appends all frames of one message in one hold of the queue lock.
    void enqueueOutgoing(const std::vector<std::shared_ptr<Frame>>& frames);
    // Oldest outgoing frame, or empty when there is none.
    std::shared_ptr<Frame> dequeueOutgoing();
    bool hasOutgoing();
    // Whether a frame whose payload is not `marker` is queued.
    bool hasOutgoingOtherThan(const uint8_t* marker);

    // Drops every outgoing frame; adds the reply frames and bytes among them to the two
    // counters.
    void clearOutgoing(uint32_t* replyFrames, uint64_t* replyBytes);

    // The message being joined: each fragment's plaintext is written behind the bytes
    // joined so far in one buffer, so no received frame buffer is held.
    bool hasIncoming();
    // The message being joined, read in one hold of the lock.
    struct Joining {
        bool joining = false;              // A message is being joined.
        uint32_t total = 0;                // Its announced total.
        uint32_t bytes = 0;                // Bytes joined so far.
        uint32_t count = 0;                // Fragments joined so far.
        uint32_t held = 0;                 // Bytes held for it (the buffer's capacity).
        std::shared_ptr<IoBuffer> buffer;  // Its buffer; joined bytes from offset 0.
    };
    Joining incoming();
    // Starts a message whose first fragment announces `total` bytes; its `length` bytes
    // are at the start of `buffer`.
    void startIncoming(uint32_t total, ReassemblyBuffer buffer, uint32_t length);
    // `grown`, which holds a copy of the joined bytes, replaces the message's buffer
    // `current`, which is freed; false (and `grown` freed) when `current` is no longer the
    // message's (dropped meanwhile).
    bool replaceIncoming(const IoBuffer* current, ReassemblyBuffer grown);
    // Counts `length` bytes written behind the joined ones as the next fragment; false when
    // `buffer` is no longer the message's (dropped meanwhile).
    bool commitIncoming(const IoBuffer* buffer, uint32_t length);
    // The joined bytes as a message (window over them, its buffer handed over), and the
    // channel is free for the next one. Empty when nothing is being joined.
    std::shared_ptr<IoBuffer> takeIncoming();
    // Forgets the message being joined; its buffer is freed.
    void clearIncoming();

    // Refused: registered only to carry the answer to a refused open.
    bool refused() const { return mRefused.load(); }
    void setRefused(bool refused) { mRefused.store(refused); }

private:
    const uint8_t mId;                             // Channel id.
    const uint8_t mPriority;                       // Registered priority + 127; not read.
    std::deque<std::shared_ptr<Frame>> mOutgoing;  // Guarded by mOutgoingLock; oldest first.
    ReassemblyBuffer mIncoming;                    // Guarded by mIncomingLock; joined
                                                   // bytes from 0 to mIncomingBytes.
    bool mJoining = false;                         // Guarded by mIncomingLock.
    uint32_t mIncomingTotal = 0;                   // Guarded by mIncomingLock.
    uint32_t mIncomingBytes = 0;                   // Guarded by mIncomingLock.
    uint32_t mIncomingCount = 0;                   // Guarded by mIncomingLock.
    std::atomic<bool> mRefused{false};             // Takes no data while set.
    std::mutex mIncomingLock;                      // Guards the message being joined.
    std::mutex mOutgoingLock;                      // Guards the outgoing queue.
};
