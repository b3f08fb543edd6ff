#include "Channel.h"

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

void Channel::enqueueIncoming(const std::shared_ptr<Frame>& frame) {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    mIncoming.push_back(frame);
    mIncomingBytes += frame->length;
}

std::shared_ptr<Frame> Channel::dequeueIncoming() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    if (mIncoming.empty()) return nullptr;
    std::shared_ptr<Frame> frame = std::move(mIncoming.front());
    mIncoming.pop_front();
    mIncomingBytes -= frame->length;
    return frame;
}

bool Channel::hasIncoming() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    return !mIncoming.empty();
}

std::shared_ptr<Frame> Channel::peekLastIncoming() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    return mIncoming.empty() ? nullptr : mIncoming.back();
}

std::shared_ptr<Frame> Channel::peekFirstIncoming() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    return mIncoming.empty() ? nullptr : mIncoming.front();
}

uint64_t Channel::incomingBytes() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    return mIncomingBytes;
}

size_t Channel::incomingCount() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    return mIncoming.size();
}

void Channel::clearIncoming() {
    std::lock_guard<std::mutex> hold(mIncomingLock);
    mIncoming.clear();
    mIncomingBytes = 0;
}
