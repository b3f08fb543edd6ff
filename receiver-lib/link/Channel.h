#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Frame.h"

// One registered channel: outgoing frames waiting for the writer and the
// received fragments of the message being joined. Each queue has its own lock.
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

    void enqueueIncoming(const std::shared_ptr<Frame>& frame);
    // Oldest incoming frame, or empty when there is none.
    std::shared_ptr<Frame> dequeueIncoming();
    bool hasIncoming();
    // Newest incoming frame without removing it, or empty.
    std::shared_ptr<Frame> peekLastIncoming();
    // Oldest incoming frame without removing it, or empty.
    std::shared_ptr<Frame> peekFirstIncoming();
    // Sum of the payload lengths of the queued incoming frames.
    uint64_t incomingBytes();
    // Number of queued incoming frames.
    size_t incomingCount();
    void clearIncoming();

private:
    const uint8_t mId;                                  // Channel id.
    const uint8_t mPriority;                            // Registered priority + 127; not read.
    std::deque<std::shared_ptr<Frame>> mOutgoing;       // Guarded by mOutgoingLock; oldest first.
    std::deque<std::shared_ptr<Frame>> mIncoming;       // Guarded by mIncomingLock; oldest first.
    uint64_t mIncomingBytes = 0;                        // Guarded by mIncomingLock.
    std::mutex mIncomingLock;                           // Guards the incoming queue.
    std::mutex mOutgoingLock;                           // Guards the outgoing queue.
};
