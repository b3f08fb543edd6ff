/*
 * Holds the state of one channel in two halves with separate locks: frames queued for the writer,
 * and the message being joined from fragments. A caller can work on the joined buffer without the
 * lock: incoming gives out a snapshot with the buffer, and replaceIncoming or commitIncoming later
 * accept a change only if that same buffer is still the current one. takeIncoming ends the
 * message.
 */
#include "Channel.h"

#include <cstring>

// Shifts the signed priority into a byte: -127 becomes 0, 0 becomes 127.
Channel::Channel(uint8_t id, int8_t priority)
    : mId(id), mPriority(static_cast<uint8_t>(priority + 127)) {}

void Channel::enqueueOutgoing(const std::shared_ptr<Frame>& frame) {
    std::lock_guard<std::mutex> hold(mOutgoingLock);
    mOutgoing.push_back(frame);
}

void Channel::enqueueOutgoing(const std::vector<std::shared_ptr<Frame>>& frames) {
    std::lock_guard<std::mutex> hold(mOutgoingLock);
    mOutgoing.insert(mOutgoing.end(), frames.begin(), frames.end());
}

std::shared_ptr<Frame> Channel::dequeueOutgoing() {
    std::lock_guard<std::mutex> hold(mOutgoingLock);
    if (mOutgoing.empty()) return nullptr;
    std::shared_ptr<Frame> frame = std::move(mOutgoing.front());
    mOutgoing.pop_front();
    return frame;
}

bool Channel::hasOutgoing() {
    std::lock_guard<std::mutex> hold(mOutgoingLock);
    return !mOutgoing.empty();
}

bool Channel::hasOutgoingOtherThan(const uint8_t* marker) {
    std::lock_guard<std::mutex> hold(mOutgoingLock);
    for (const std::shared_ptr<Frame>& frame : mOutgoing) {
        // Compares addresses, not contents: the marker is known by where its payload points.
        if (frame->payload != marker) return true;
    }
    return false;
}

void Channel::clearOutgoing(uint32_t* replyFrames, uint64_t* replyBytes) {
    std::deque<std::shared_ptr<Frame>> dropped;
    {
        std::lock_guard<std::mutex> hold(mOutgoingLock);
        // Taken out in one swap, so counting and freeing the frames do not hold up senders or the
        // writer.
        dropped.swap(mOutgoing);
    }
    for (const std::shared_ptr<Frame>& frame : dropped) {
        if (!frame->reply) continue;
        ++*replyFrames;
        *replyBytes += frame->length;
    }
}

bool Channel::hasIncoming() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    return mJoining;
}

Channel::Joining Channel::incoming() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    Joining state;
    state.joining = mJoining;
    state.total = mIncomingTotal;
    state.bytes = mIncomingBytes;
    state.count = mIncomingCount;
    state.held = mIncoming.capacity();
    // Shared ownership keeps the buffer alive for the caller even if clearIncoming runs right
    // after.
    state.buffer = mIncoming.bytes();
    return state;
}

void Channel::startIncoming(uint32_t total, ReassemblyBuffer buffer, uint32_t length) {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    mIncoming = std::move(buffer);
    mJoining = true;
    mIncomingTotal = total;
    mIncomingBytes = length;
    mIncomingCount = 1;
}

bool Channel::replaceIncoming(const IoBuffer* current, ReassemblyBuffer grown) {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    if (!mJoining || mIncoming.bytes().get() != current) return false;
    mIncoming = std::move(grown);
    return true;
}

bool Channel::commitIncoming(const IoBuffer* buffer, uint32_t length) {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    // Summed in 64 bits: 0xFFFFFFF0 joined plus 0x20 would wrap to 0x10 in 32 bits and seem to
    // fit.
    if (!mJoining || mIncoming.bytes().get() != buffer ||
        static_cast<uint64_t>(mIncomingBytes) + length > mIncoming.capacity()) {
        return false;
    }
    mIncomingBytes += length;
    ++mIncomingCount;
    return true;
}

std::shared_ptr<IoBuffer> Channel::takeIncoming() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    if (!mJoining) return nullptr;
    std::shared_ptr<IoBuffer> message = mIncoming.handOver();
    if (!message) message = std::make_shared<IoBuffer>(0);  // An empty message.
    message->start = 0;
    // The capacity may exceed what was joined, so the window ends at the counted bytes.
    message->end = mIncomingBytes;
    mJoining = false;
    mIncomingTotal = mIncomingBytes = mIncomingCount = 0;
    return message;
}

void Channel::clearIncoming() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    mIncoming = ReassemblyBuffer();
    mJoining = false;
    mIncomingTotal = mIncomingBytes = mIncomingCount = 0;
}
