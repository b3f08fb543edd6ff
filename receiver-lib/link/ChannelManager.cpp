/*
 * Turns messages into link frames and back. Senders use queueOutgoing, which cuts a message into
 * frames and queues them; the writer pulls them with getEncodedFrame, which serves the channels in
 * turn and encrypts at that moment. In the other direction queueIncoming decodes, decrypts and
 * checks one frame, joins fragments and hands complete messages to the router. mLock guards the
 * channel table and the final notice, while the running, stopping and flood flags, the reply
 * counters and the wrapper pointer are atomics. A framing error or flood clears mRunning, which
 * ends getEncodedFrame; a framing notice then leaves through takeFinalFrame.
 */
#include "ChannelManager.h"

#include <algorithm>
#include <cstring>

#include "ISslWrapper.h"
#include "MessageRouter.h"
#include "VeskLog.h"
#include "protos.pb.h"

namespace {

constexpr uint8_t kFragContinuation = vesk::FRAG_CONTINUATION;
constexpr uint8_t kFragFirst = vesk::FRAG_FIRST;
constexpr uint8_t kFragLast = vesk::FRAG_LAST;
constexpr uint8_t kFragUnfragmented = vesk::FRAG_UNFRAGMENTED;

const uint8_t kFramingErrorNotice[2] = {0xFF, 0xFF};  // MESSAGE_FRAMING_ERROR, no body.

// 00 FF and 0F FF: bare replies that keep their encrypted flag while written in
// the clear before authentication.
bool isBareErrorReply(bool controlFrame, const void* data, unsigned int length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The length and null tests must come before the two bytes are read below.
    if (controlFrame || length != 2 || p == nullptr) return false;
    return p[1] == 0xFF && (p[0] == 0x00 || p[0] == 0x0F);
}

// Also demands an unfragmented frame, since the last fragment of a longer message could happen to
// be the two bytes 00 FF and must not pass for a bare reply.
bool isBareErrorReply(const Frame& frame) {
    return frame.fragKind() == kFragUnfragmented &&
           isBareErrorReply((frame.flags & FRAME_FLAG_CONTROL) != 0, frame.payload, frame.length);
}

// The channel manager whose queueIncoming runs on this thread: what it queues meanwhile is
// provoked by the peer.
thread_local const ChannelManager* tReceiving = nullptr;

// Marks this thread as receiving for one manager, so that queueOutgoing calls made from inside the
// router's callbacks are counted as replies. The previous value is restored rather than cleared,
// which keeps the mark of an outer manager when calls nest on one thread.
class ReceivingScope {
public:
    explicit ReceivingScope(const ChannelManager* manager) : mOuter(tReceiving) {
        tReceiving = manager;
    }
    ~ReceivingScope() { tReceiving = mOuter; }

    ReceivingScope(const ReceivingScope&) = delete;
    ReceivingScope& operator=(const ReceivingScope&) = delete;

private:
    const ChannelManager* const mOuter;  // Restored on exit.
};

// A received unfragmented message is handed on in its frame's buffer unless the payload
// fills less than half of a large buffer (records padded far beyond their plaintext).
constexpr uint32_t kCompactAbove = 4096;

// A TLS record without application data (e.g. a post-handshake message).
void logConsumedWithoutData(uint8_t channel) {
    VESK_LOG_REPEATABLE("Consumed encrypted frame without application data on channel %u",
                        static_cast<unsigned int>(channel));
}

// True (logged) when the outgoing side is stopping and a message is to be dropped.
bool droppedWhileStopping(const std::atomic<bool>& stopping) {
    if (!stopping.load()) return false;
    VESK_LOG_REPEATABLE("Outgoing queue is stopping, dropping message");
    return true;
}

// Takes and discards `pending` ciphertext bytes left in the wrapper.
void drainCiphertext(ISslWrapper* ssl, unsigned int pending) {
    // Ciphertext left behind would come out in front of the next frame's record. With 10000 bytes
    // pending the requests are for 4096, 4096 and 1808 bytes; the loop also ends when the wrapper
    // has nothing more or fails.
    uint8_t scratch[4096];
    while (pending > 0) {
        int n = ssl->encryptionPipelineDequeue(scratch,
                                               std::min<unsigned int>(pending, sizeof(scratch)));
        if (n <= 0) return;
        pending -= std::min<unsigned int>(pending, static_cast<unsigned int>(n));
    }
}

}  // namespace

// Only the address counts: a frame whose payload points here is the end marker. Message payloads
// point into their own IoBuffer, so none can be mistaken for it.
uint8_t ChannelManager::sEndMarker = 0;

ChannelManager::ChannelManager() = default;

ChannelManager::~ChannelManager() = default;

bool ChannelManager::init(MessageRouter* router) {
    std::lock_guard<std::mutex> hold(mLock);
    mRouter.store(router);
    mRunning.store(true);
    mSsl.store(nullptr);
    for (std::shared_ptr<Channel>& channel : mChannels) channel.reset();
    // The search starts one past this value, and (255 + 1) & 0xFF is 0, so channel 0 is looked at
    // first.
    mLastServedChannel = 255;
    mReplyFrames.store(0);
    mReplyBytes.store(0);
    mFlooded.store(false);
    return true;
}

void ChannelManager::prepareShutdown() {
    std::lock_guard<std::mutex> hold(mLock);
    // Cleared under mLock, because the writer tests the flag and starts to wait within one hold.
    // Without the lock the wake-up could fall between the two and be lost.
    mRunning.store(false);
    mWriterWake.notify_all();
}

void ChannelManager::flushControllerChannelQueue() {
    flushOutgoing();
}

bool ChannelManager::flushOutgoing() {
    std::lock_guard<std::mutex> hold(mLock);
    const std::shared_ptr<Channel>& control = mChannels[0];
    // One end marker only: two would wait behind each other for ever.
    if (mStopping.exchange(true)) return control != nullptr;
    // Without channel 0 there is no queue for a marker, but mStopping stays set, so messages are
    // dropped from here on.
    if (!control) return false;
    auto marker = std::make_shared<Frame>();
    marker->payload = &sEndMarker;
    // Queued directly, as queueOutgoing already drops everything once mStopping is set.
    control->enqueueOutgoing(marker);
    mWriterWake.notify_one();
    return true;
}

void ChannelManager::shutdown() {
    // With the router gone first, a message that completes from now on gets STATUS_INVALID_CHANNEL
    // from routeMessage.
    mRouter.store(nullptr);
    std::lock_guard<std::mutex> hold(mLock);
    for (std::shared_ptr<Channel>& channel : mChannels) channel.reset();
}

unsigned int ChannelManager::getMaxFragmentSize(int /*channel*/) {
    return FRAME_MAX_FRAGMENT_SIZE;
}

int ChannelManager::registerChannel(uint8_t channel, int8_t priority) {
    std::lock_guard<std::mutex> hold(mLock);
    // A second registration is refused and leaves the existing channel with its queues untouched.
    if (mChannels[channel]) return vesk::STATUS_INVALID_CHANNEL;
    mChannels[channel] = std::make_shared<Channel>(channel, priority);
    return vesk::STATUS_SUCCESS;
}

int ChannelManager::unregisterChannel(uint8_t channel) {
    std::shared_ptr<Channel> dropped;
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (!mChannels[channel]) return vesk::STATUS_INVALID_CHANNEL;
        // Out of the table first: queueOutgoing looks the channel up and enqueues in one hold of
        // mLock, so no new message can reach this queue once it is being emptied.
        dropped = std::move(mChannels[channel]);
        mChannels[channel].reset();
    }
    // Its queued frames are never written; what they and its message held is given back.
    uint32_t replyFrames = 0;
    uint64_t replyBytes = 0;
    // Frames the writer has already dequeued are no longer in the queue and were given back by
    // getEncodedFrame, so no reply is subtracted twice.
    dropped->clearOutgoing(&replyFrames, &replyBytes);
    mReplyFrames.fetch_sub(replyFrames);
    mReplyBytes.fetch_sub(replyBytes);
    dropped->clearIncoming();
    return vesk::STATUS_SUCCESS;
}

void ChannelManager::setChannelRefused(uint8_t channel, bool refused) {
    std::shared_ptr<Channel> target = getChannel(channel);
    if (!target) return;
    // The flag must be set before the message is cleared. If the reader starts a message in
    // between, either clearIncoming still removes it or joinFragment sees the flag afterwards and
    // drops it.
    target->setRefused(refused);
    if (refused) target->clearIncoming();
}

std::shared_ptr<Channel> ChannelManager::getChannel(uint8_t channel) {
    std::lock_guard<std::mutex> hold(mLock);
    // The returned pointer keeps the channel alive even if it is unregistered afterwards; it is
    // empty for an unregistered id.
    return mChannels[channel];
}

int ChannelManager::queueOutgoing(int channel, bool controlFrame, void* data, unsigned int length,
                                  bool encrypted) {
    // The id indexes a table of 256 entries after a cast to a byte; unchecked, 256 would silently
    // become channel 0.
    if (channel < 0 || channel > 255) return vesk::STATUS_INVALID_CHANNEL;
    const uint8_t id = static_cast<uint8_t>(channel);
    {
        // A first look only, to fail before any copying. The lock is released while the frames are
        // built, so the channel is looked up again before they are queued.
        std::lock_guard<std::mutex> hold(mLock);
        if (!mChannels[id]) return vesk::STATUS_INVALID_CHANNEL;
    }
    // Dropping counts as success, so a sender sees no error during an orderly stop.
    if (droppedWhileStopping(mStopping)) return vesk::STATUS_SUCCESS;
    if (encrypted && mSsl.load() == nullptr && !isBareErrorReply(controlFrame, data, length)) {
        // The writer could only drop it: nothing is encrypted before authentication.
        VESK_LOG_REPEATABLE("Refusing encrypted message on channel %d before authentication",
                            channel);
        return vesk::STATUS_AUTHENTICATION_FAILURE;
    }
    if (length == 0) return vesk::STATUS_SUCCESS;

    // What the peer provokes counts against the reply budget until the writer takes it.
    const bool reply = tReceiving == this;
    if (reply) {
        if (mFlooded.load()) return STATUS_FLOOD_ERROR;
        // Rounds up to the number of frames messageToFrames will make: exactly one maximum
        // fragment gives 1, a single byte more gives 2.
        const uint32_t count = (length + FRAME_MAX_FRAGMENT_SIZE - 1) / FRAME_MAX_FRAGMENT_SIZE;
        // Tested before the message is copied, and for the whole message, so a reply over the
        // budget is never queued in part.
        if (mReplyFrames.load() + count > FRAME_MAX_QUEUED_REPLY_FRAMES ||
            mReplyBytes.load() + length > FRAME_MAX_QUEUED_REPLY_BYTES) {
            floodError(mReplyFrames.load(), mReplyBytes.load());
            return STATUS_FLOOD_ERROR;
        }
    }
    std::vector<std::shared_ptr<Frame>> frames =
        messageToFrames(id, controlFrame, data, length, encrypted);
    if (frames.empty()) return vesk::STATUS_SUCCESS;
    // The mark travels with the frame, so that getEncodedFrame and unregisterChannel give back
    // just what is added to the counters below.
    if (reply) {
        for (const std::shared_ptr<Frame>& frame : frames) frame->reply = true;
    }

    // All frames of the message in one hold, so that concurrent senders on one
    // channel cannot interleave fragments.
    std::lock_guard<std::mutex> hold(mLock);
    const std::shared_ptr<Channel>& target = mChannels[id];
    if (!target) return vesk::STATUS_INVALID_CHANNEL;
    // Asked again under mLock, which flushOutgoing also holds when it sets the flag and queues the
    // marker. So no message can land behind the end marker.
    if (droppedWhileStopping(mStopping)) return vesk::STATUS_SUCCESS;
    if (reply) {
        // Counted before the writer can see the frames, so its decrement never comes first.
        mReplyFrames.fetch_add(static_cast<uint32_t>(frames.size()));
        // The lengths of the frames add up to this value, so subtracting them one by one brings
        // the counter back to where it was.
        mReplyBytes.fetch_add(length);
    }
    target->enqueueOutgoing(frames);
    mWriterWake.notify_one();
    return vesk::STATUS_SUCCESS;
}

int ChannelManager::queueOutgoing(int channel, bool controlFrame, void* data, unsigned int length) {
    // Encryption is the default, so before a wrapper is installed this form lets only the bare
    // error replies through.
    return queueOutgoing(channel, controlFrame, data, length, true);
}

int ChannelManager::queueOutgoingUnencrypted(int channel, bool controlFrame, void* data,
                                             unsigned int length) {
    return queueOutgoing(channel, controlFrame, data, length, false);
}

std::vector<std::shared_ptr<Frame>> ChannelManager::messageToFrames(
    uint8_t channel, bool controlFrame, const void* data, unsigned int length, bool encrypted) {
    std::vector<std::shared_ptr<Frame>> frames;
    if (length == 0) return frames;
    // One copy serves all frames: each points into it and shares its ownership, so it lives until
    // the last frame is gone. The caller may reuse its data as soon as this returns.
    auto buffer = std::make_shared<IoBuffer>(length);
    memcpy(buffer->data, data, length);

    const unsigned int max = FRAME_MAX_FRAGMENT_SIZE;
    frames.reserve(length / max + 1);
    const uint8_t extraFlags = static_cast<uint8_t>((controlFrame ? FRAME_FLAG_CONTROL : 0) |
                                                    (encrypted ? FRAME_FLAG_ENCRYPTED : 0));
    unsigned int offset = 0;
    // With a maximum of M, a message of 2M + 5 bytes becomes a first fragment of M, a continuation
    // of M and a last one of 5. Exactly 2M gives a first and a last with no continuation, and M or
    // less stays unfragmented.
    while (offset < length) {
        const unsigned int remaining = length - offset;
        const unsigned int chunk = std::min(remaining, max);
        uint8_t kind;
        if (offset == 0) {
            kind = remaining <= max ? kFragUnfragmented : kFragFirst;
        } else {
            kind = remaining > max ? kFragContinuation : kFragLast;
        }
        auto frame = std::make_shared<Frame>();
        frame->channel = channel;
        frame->flags = static_cast<uint8_t>(kind | extraFlags);
        frame->length = static_cast<uint16_t>(chunk);
        // Only a first fragment has room for the total in its header; it is the plaintext length
        // of the whole message.
        frame->totalLength = kind == kFragFirst ? length : 0;
        frame->payload = buffer->data + offset;
        frame->buffer = buffer;
        frames.push_back(std::move(frame));
        offset += chunk;
    }
    return frames;
}

bool ChannelManager::anyOutgoing() {
    // Takes mLock itself, so it must not be called with the lock held. The channel's queue lock is
    // taken inside it, the same order as in queueOutgoing.
    std::lock_guard<std::mutex> hold(mLock);
    for (const std::shared_ptr<Channel>& channel : mChannels) {
        if (channel && channel->hasOutgoingOtherThan(&sEndMarker)) return true;
    }
    return false;
}

// Needs mLock held by the caller. The search begins behind the channel served last and reaches
// that one at the very end, so a busy channel cannot starve the others. After 254 the order is
// 255, 0, 1 and so on.
std::shared_ptr<Channel> ChannelManager::findNextChannelWithOutgoingLocked() {
    for (int i = 0; i < 256; ++i) {
        const int id = (mLastServedChannel + 1 + i) & 0xFF;
        const std::shared_ptr<Channel>& channel = mChannels[id];
        if (channel && channel->hasOutgoing()) {
            mLastServedChannel = id;
            return channel;
        }
    }
    return nullptr;
}

bool ChannelManager::getEncodedFrame(IoBuffer* out) {
    for (;;) {
        std::shared_ptr<Channel>
            channel;  // Held across the dequeue: may be unregistered meanwhile.
        {
            std::unique_lock<std::mutex> hold(mLock);
            for (;;) {
                // Tested before looking for frames: after a framing error or a flood, whatever is
                // still queued stays unsent.
                if (!mRunning.load()) return false;
                channel = findNextChannelWithOutgoingLocked();
                if (channel) break;
                mWriterWake.wait(hold);
            }
        }
        std::shared_ptr<Frame> frame = channel->dequeueOutgoing();
        // The queue lock was free between the search and the dequeue, so unregisterChannel may
        // have emptied the queue meanwhile.
        if (!frame) continue;
        // Given back as soon as the frame has left its queue, whether it is then encoded or
        // dropped.
        if (frame->reply) {
            mReplyFrames.fetch_sub(1);
            mReplyBytes.fetch_sub(frame->length);
        }
        if (frame->payload == &sEndMarker) {
            // Whatever any channel queued before the stop still goes out first.
            if (anyOutgoing()) {
                // The marker goes to the back of its queue. The next search starts at the channel
                // behind this one, so the others get their turn before the marker comes up again.
                channel->enqueueOutgoing(frame);
                continue;
            }
            veskLog("End of controller queue reached.");
            return false;
        }
        // The wrapper is read anew for each frame. Only kEncoded returns to the writer; after the
        // other two results the loop goes on to the next frame, and out is simply filled again.
        switch (encodeFrame(*frame, out, mSsl.load())) {
            case EncodeResult::kEncoded:
                return true;
            case EncodeResult::kDropped:
                break;
            case EncodeResult::kFailed:
                veskLog("unrecoverable error, framing error!");
                reportUnrecoverableError(vesk::STATUS_FRAMING_ERROR);
                break;
        }
    }
}

ChannelManager::EncodeResult ChannelManager::encodeFrame(const Frame& frame, IoBuffer* out,
                                                         ISslWrapper* ssl) {
    const bool first = frame.fragKind() == kFragFirst;
    const unsigned int header = first ? FRAME_FIRST_HEADER_SIZE : FRAME_HEADER_SIZE;
    const bool flaggedEncrypted = (frame.flags & FRAME_FLAG_ENCRYPTED) != 0;
    // Dropped rather than sent in the clear, even though queueOutgoing has a check of its own: the
    // wrapper can be taken away while the frame is queued.
    if (flaggedEncrypted && ssl == nullptr && !isBareErrorReply(frame)) {
        VESK_LOG_REPEATABLE("Dropping encrypted frame on channel %u: no TLS wrapper installed",
                            static_cast<unsigned int>(frame.channel));
        return EncodeResult::kDropped;
    }

    unsigned int wireLength = frame.length;
    if (flaggedEncrypted && ssl != nullptr) {
        const int pending = ssl->encryptionPipelineEnqueue(frame.payload, frame.length);
        if (pending < 0) return EncodeResult::kFailed;
        // The header announces one length for one frame, so a record beyond the limit cannot be
        // split here. No output at all is a failure too, as the receiver would get a frame without
        // its data.
        if (pending == 0 || static_cast<unsigned int>(pending) > FRAME_MAX_WIRE_LENGTH) {
            veskLog("TLS output of %d bytes does not fit one frame", pending);
            drainCiphertext(ssl, static_cast<unsigned int>(pending));
            return EncodeResult::kFailed;
        }
        wireLength = static_cast<unsigned int>(pending);
    }

    // Sized only now, because the ciphertext length is known only after encryption.
    out->reset(header + wireLength);
    uint8_t* p = out->data;
    p[0] = frame.channel;
    p[1] = frame.flags;
    // High byte first: 291 bytes are written as 01 23. This is the length on the wire, ciphertext
    // if encrypted, while the total below counts plaintext.
    p[2] = static_cast<uint8_t>(wireLength >> 8);
    p[3] = static_cast<uint8_t>(wireLength);
    if (first) {
        p[4] = static_cast<uint8_t>(frame.totalLength >> 24);
        p[5] = static_cast<uint8_t>(frame.totalLength >> 16);
        p[6] = static_cast<uint8_t>(frame.totalLength >> 8);
        p[7] = static_cast<uint8_t>(frame.totalLength);
    }
    uint8_t* body = p + header;
    if (flaggedEncrypted && ssl != nullptr) {
        unsigned int taken = 0;
        // The wrapper may hand the record out in pieces. A result of 0 or less would loop for
        // ever, and one larger than the room left cannot be right, so both fail the frame.
        while (taken < wireLength) {
            const int n = ssl->encryptionPipelineDequeue(body + taken, wireLength - taken);
            if (n <= 0 || static_cast<unsigned int>(n) > wireLength - taken) {
                return EncodeResult::kFailed;
            }
            taken += static_cast<unsigned int>(n);
        }
    } else if (wireLength > 0) {
        memcpy(body, frame.payload, wireLength);
    }
    return EncodeResult::kEncoded;
}

int ChannelManager::getAdditionalBytesToRead(const uint8_t* header) {
    // Reads header bytes 1 to 3, so the fixed header must be there already. The length field does
    // not count the total of a first fragment: for 01 00 the answer is 256, or 260 with those 4
    // extra bytes.
    const int length = header[2] << 8 | header[3];
    const bool first = (header[1] & FRAME_FLAG_FRAG_MASK) == kFragFirst;
    return length + (first ? 4 : 0);
}

int ChannelManager::decodeFrame(const std::shared_ptr<Frame>& frame,
                                const std::shared_ptr<IoBuffer>& bytes) {
    return decodeFrame(frame, bytes, mSsl.load());
}

int ChannelManager::decodeFrame(const std::shared_ptr<Frame>& frame,
                                const std::shared_ptr<IoBuffer>& bytes, ISslWrapper* ssl) {
    // Stays 0 for a missing buffer or a window that does not fit its capacity, so both end in the
    // length check below and no byte is read.
    size_t size = 0;
    if (bytes && bytes->data != nullptr && bytes->start <= bytes->end &&
        bytes->end <= bytes->capacity) {
        size = bytes->size();
    }
    if (size < FRAME_HEADER_SIZE) {
        veskLog("Framing error: encoded_size=%zu", size);
        return vesk::STATUS_FRAMING_ERROR;
    }
    uint8_t* p = bytes->begin();
    frame->channel = p[0];
    frame->flags = p[1];
    frame->length = static_cast<uint16_t>(p[2] << 8 | p[3]);

    size_t headerSize = FRAME_HEADER_SIZE;
    if (frame->fragKind() == kFragFirst) {
        if (size < FRAME_FIRST_HEADER_SIZE) {
            veskLog("Framing error: FRAG_FIRST encoded_size=%zu", size);
            return vesk::STATUS_FRAMING_ERROR;
        }
        frame->totalLength = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                             static_cast<uint32_t>(p[6]) << 8 | static_cast<uint32_t>(p[7]);
        // Refused here, before a message of the announced size is started.
        if (frame->totalLength > FRAME_MAX_MESSAGE_LENGTH) {
            veskLog("Framing error: message length too big: %u", frame->totalLength);
            return vesk::STATUS_FRAMING_ERROR;
        }
        headerSize = FRAME_FIRST_HEADER_SIZE;
    } else {
        frame->totalLength = 0;
    }
    // The frame must fill the window exactly; a header announcing 10 bytes is refused with 9
    // behind it as well as with 11.
    if (headerSize + frame->length != size) {
        veskLog("Framing error: len=%zu framelen=%d", size, static_cast<int>(frame->length));
        return vesk::STATUS_FRAMING_ERROR;
    }
    // The payload points into the received bytes, and the shared buffer keeps them alive as long
    // as the frame holds it.
    frame->payload = p + headerSize;
    frame->buffer = bytes;

    if (ssl == nullptr || (frame->flags & FRAME_FLAG_ENCRYPTED) == 0) return vesk::STATUS_SUCCESS;

    // Decrypt in place: plaintext is never longer than its ciphertext.
    return decryptPayload(frame.get(), ssl, frame->payload);
}

int ChannelManager::decryptPayload(Frame* frame, ISslWrapper* ssl, uint8_t* out) {
    // The ciphertext length is also the room given for the plaintext. On success frame->length
    // changes its meaning to the plaintext length, which later steps rely on.
    int plain = ssl->decryptFrame(frame->payload, frame->length, out, frame->length);
    if (plain == ISslWrapper::kDecryptTooLong && frame->length > 0) {
        // The room is full: the plaintext filled it exactly unless more is left.
        uint8_t more = 0;
        // Only an answer of 0 shows that nothing is left, as when 5 bytes of input gave exactly 5.
        // Otherwise plain keeps the too-long value.
        if (ssl->decryptionPipelineDequeue(&more, 1) == 0) plain = frame->length;
    }
    if (plain >= 0) {
        frame->length = static_cast<uint16_t>(plain);
        return vesk::STATUS_SUCCESS;
    }
    logDecryptFailure(plain);
    return vesk::STATUS_FRAMING_ERROR;
}

int ChannelManager::queueIncoming(const std::shared_ptr<IoBuffer>& frameBytes) {
    const std::shared_ptr<Frame> frame = takeIncomingFrame();
    // Remembered so that only the frame during which the budget ran out reports the flood,
    // whatever the router made of the failed reply.
    const bool wasFlooded = mFlooded.load();
    int result;
    {
        ReceivingScope scope(this);
        result = receiveFrame(frame, frameBytes);
    }
    // The frame whose replies spent the budget ends the link like a framing error.
    if (!wasFlooded && mFlooded.load()) result = STATUS_FLOOD_ERROR;
    // The two owners are the local pointer and mIncomingFrame; a higher count means someone kept
    // the frame, and reusing it would change it under them.
    if (frame.use_count() == 2) {
        // Held by nothing else: kept for the next frame, but without the buffer,
        // which is now the endpoint's message or already copied.
        frame->buffer.reset();
    } else {
        mIncomingFrame.reset();  // A channel queue (or the router) keeps it.
    }
    return result;
}

std::shared_ptr<Frame> ChannelManager::takeIncomingFrame() {
    // Reset to its defaults, so that no flags, lengths or reply mark of the previous frame leak
    // into this one.
    if (mIncomingFrame) {
        *mIncomingFrame = Frame();
    } else {
        mIncomingFrame = std::make_shared<Frame>();
    }
    return mIncomingFrame;
}

int ChannelManager::receiveFrame(const std::shared_ptr<Frame>& frame,
                                 const std::shared_ptr<IoBuffer>& frameBytes) {
    if (!mRunning.load()) {
        sendFramingError();
        return vesk::STATUS_FRAMING_ERROR;
    }
    ISslWrapper* const ssl = mSsl.load();  // One view of the encryption state per frame.
    // Passing no wrapper limits this to the header checks. Where to decrypt depends on the kind of
    // frame, which is known only afterwards.
    if (decodeFrame(frame, frameBytes, nullptr) != vesk::STATUS_SUCCESS) {
        sendFramingError();
        return vesk::STATUS_FRAMING_ERROR;
    }
    const bool encrypted = (frame->flags & FRAME_FLAG_ENCRYPTED) != 0;
    const bool control = (frame->flags & FRAME_FLAG_CONTROL) != 0;
    std::shared_ptr<Channel> channel;
    bool complete = false;
    // A failed check is not final here: the frame falls through and is decrypted in its own
    // buffer, so a record without application data is still consumed. The check further down then
    // refuses the rest, and logs it.
    if (ssl != nullptr && encrypted && !control && frame->fragKind() != kFragUnfragmented &&
        checkFragment(frame, ssl, &channel, &complete, true) == vesk::STATUS_SUCCESS) {
        // Decrypted straight into the message being joined.
        return joinFragment(channel, frame, ssl, complete);
    }
    if (ssl != nullptr && encrypted) {
        // An unfragmented message (its buffer becomes the message), a channel-control frame,
        // or a frame about to be refused: decrypted in its own buffer.
        if (decryptPayload(frame.get(), ssl, frame->payload) != vesk::STATUS_SUCCESS) {
            sendFramingError();
            return vesk::STATUS_FRAMING_ERROR;
        }
        if (frame->length == 0) {
            logConsumedWithoutData(frame->channel);
            return vesk::STATUS_SUCCESS;
        }
    }

    if (control) {
        // Once a wrapper is installed, channel control must be encrypted; before that it is
        // accepted in the clear.
        if (ssl != nullptr && !encrypted) {
            veskLog("Framing error: plain channel-control frame on channel %u after authentication",
                    static_cast<unsigned int>(frame->channel));
            sendFramingError();
            return vesk::STATUS_FRAMING_ERROR;
        }
        return handleChannelControl(frame);
    }

    if (checkFragment(frame, ssl, &channel, &complete) != vesk::STATUS_SUCCESS) {
        sendFramingError();
        return vesk::STATUS_FRAMING_ERROR;
    }
    if (frame->fragKind() != kFragUnfragmented) {
        // A plain fragment (channel 0 before authentication); its payload is plaintext.
        return joinFragment(channel, frame, nullptr, complete);
    }

    std::shared_ptr<IoBuffer> message = frame->buffer;
    // Narrows the window to the plaintext: the header lies before start, and what in-place
    // decryption left unused lies behind end.
    message->start = static_cast<uint32_t>(frame->payload - message->data);
    message->end = message->start + frame->length;
    // For example, 100 bytes in a buffer of 16000 are copied out, as 100 is below 8000, so a small
    // message does not pin a large buffer. At 4096 bytes of capacity or less nothing is copied.
    if (message->capacity > kCompactAbove && frame->length < message->capacity / 2) {
        auto compact = std::make_shared<IoBuffer>(frame->length);
        if (frame->length > 0) memcpy(compact->data, frame->payload, frame->length);
        message = std::move(compact);
    }
    // The received frame's buffer is not kept: the message has its bytes (or is it).
    frame->buffer.reset();
    return routeMessage(frame->channel, message);
}

int ChannelManager::joinFragment(const std::shared_ptr<Channel>& channel,
                                 const std::shared_ptr<Frame>& frame, ISslWrapper* ssl,
                                 bool complete) {
    FragmentJoinResult joined = reassembleFragment(&mReassembly, channel.get(), *frame, ssl);
    frame->buffer.reset();  // Nothing of the received frame is kept.
    if (joined == FragmentJoinResult::kWithoutData) {
        logConsumedWithoutData(frame->channel);
        return vesk::STATUS_SUCCESS;
    }
    // Closed or refused meanwhile (another thread), maybe before the message started:
    // dropping it then is up to us.
    if (joined == FragmentJoinResult::kJoined && frame->fragKind() == kFragFirst &&
        (channel->refused() || getChannel(frame->channel) != channel)) {
        logDroppedWhileJoined(frame->channel);
        joined = FragmentJoinResult::kFailed;
    }
    if (joined == FragmentJoinResult::kFailed) {
        // Nothing half-joined may stay behind, or the channel would go on expecting continuations
        // of a message that has failed.
        channel->clearIncoming();
        sendFramingError();
        return vesk::STATUS_FRAMING_ERROR;
    }
    if (!complete) return vesk::STATUS_SUCCESS;
    bool error = true;
    std::shared_ptr<IoBuffer> message = framesToMessage(channel, &error);
    if (error || !message) {
        channel->clearIncoming();
        sendFramingError();
        return vesk::STATUS_FRAMING_ERROR;
    }
    // No lock is held during this call, so the router can answer through queueOutgoing, which
    // takes mLock.
    return routeMessage(frame->channel, message);
}

int ChannelManager::checkFragment(const std::shared_ptr<Frame>& frame, ISslWrapper* ssl,
                                  std::shared_ptr<Channel>* channel, bool* complete, bool quiet) {
    std::shared_ptr<Channel> found;
    {
        std::lock_guard<std::mutex> hold(mLock);
        found = mChannels[frame->channel];
    }
    // Data for a channel that is not registered is refused. The two output parameters are written
    // only on success.
    if (!found) return vesk::STATUS_FRAMING_ERROR;
    if (found->refused()) {
        if (quiet) return vesk::STATUS_FRAMING_ERROR;
        veskLog("Framing error: data on channel %u, whose open was refused",
                static_cast<unsigned int>(frame->channel));
        return vesk::STATUS_FRAMING_ERROR;
    }

    const uint8_t kind = frame->fragKind();
    bool acceptable = false;
    bool completes = false;
    // The order of fragments is judged by whether a message is in progress: first, continuation,
    // last is accepted, while a first after a first, or a continuation with nothing started, is
    // refused.
    if (found->hasIncoming()) {
        // After FRAG_FIRST or FRAG_CONTINUATION; a complete message is never kept.
        acceptable = kind == kFragContinuation || kind == kFragLast;
        completes = kind == kFragLast;
    } else {
        acceptable = kind == kFragFirst || kind == kFragUnfragmented;
        completes = kind == kFragUnfragmented;
    }
    if (!acceptable) return vesk::STATUS_FRAMING_ERROR;

    const bool encrypted = (frame->flags & FRAME_FLAG_ENCRYPTED) != 0;
    // Encrypted data needs a wrapper; plain data passes only on channel 0 and only while there is
    // none. Both callers treat the failure status like any other refusal.
    const bool allowed = encrypted ? ssl != nullptr : (frame->channel == 0 && ssl == nullptr);
    if (!allowed) return vesk::STATUS_AUTHENTICATION_FAILURE;

    *channel = std::move(found);
    *complete = completes;
    return vesk::STATUS_SUCCESS;
}

std::shared_ptr<IoBuffer> ChannelManager::framesToMessage(const std::shared_ptr<Channel>& channel,
                                                          bool* error) {
    std::shared_ptr<IoBuffer> message = takeJoinedMessage(channel.get());
    *error = !message;
    return message;
}

int ChannelManager::handleChannelControl(const std::shared_ptr<Frame>& frame) {
    if (frame->fragKind() != kFragUnfragmented) return vesk::STATUS_FRAMING_ERROR;
    const int result = routeChannelControlMsg(frame);
    // Any other status goes back to the caller without a notice and without stopping the link.
    if (result == vesk::STATUS_FRAMING_ERROR) sendFramingError();
    return result;
}

void ChannelManager::sendFramingError() {
    std::vector<std::shared_ptr<Frame>> notice =
        messageToFrames(0, false, kFramingErrorNotice, sizeof(kFramingErrorNotice), false);
    bool dropped = false;
    {
        std::lock_guard<std::mutex> hold(mLock);
        // Stops getEncodedFrame, so frames still queued do not go out before the notice.
        mRunning.store(false);
        // The writer is handed nothing but this notice from now on (takeFinalFrame).
        if (mStopping.load()) {
            dropped = true;
        } else if (mChannels[0] && !mFinalFrameQueued) {
            // Two bytes fit one frame, so the front is the whole notice. mFinalFrameQueued stays
            // set after the frame is taken, so further errors do not produce a second one.
            mFinalFrame = notice.front();
            mFinalFrameQueued = true;
        }
        mWriterWake.notify_all();
    }
    veskLog("Sending Framing Error notification!");
    if (dropped) veskLog("Outgoing queue is stopping, dropping message");
    // Reported after mLock is released: the mutex is not recursive, and a router calling back into
    // a locking method would deadlock.
    reportUnrecoverableError(vesk::STATUS_FRAMING_ERROR);
}

void ChannelManager::floodError(size_t frames, uint64_t bytes) {
    // Only the first call goes on, so the flood is reported once. No notice is queued here, in
    // contrast to sendFramingError. The caller must not hold mLock.
    if (mFlooded.exchange(true)) return;
    {
        std::lock_guard<std::mutex> hold(mLock);
        mRunning.store(false);
        mWriterWake.notify_all();
    }
    veskLog("unrecoverable error, flood error: the peer left %zu replies (%llu bytes) unread",
            frames, static_cast<unsigned long long>(bytes));
    reportUnrecoverableError(STATUS_FLOOD_ERROR);
}

bool ChannelManager::hasFinalFrame() {
    std::lock_guard<std::mutex> hold(mLock);
    // Remains true after takeFinalFrame has handed the notice out.
    return mFinalFrameQueued;
}

bool ChannelManager::takeFinalFrame(IoBuffer* out) {
    std::shared_ptr<Frame> frame;
    {
        std::lock_guard<std::mutex> hold(mLock);
        // Gives nothing while the link runs, nor on a second call, since the frame is moved out by
        // the first.
        if (mRunning.load() || !mFinalFrame) return false;
        frame = std::move(mFinalFrame);
        mFinalFrame.reset();
    }
    // Encoded without a wrapper, so the notice goes out in the clear even after authentication.
    return encodeFrame(*frame, out, nullptr) == EncodeResult::kEncoded;
}

void ChannelManager::setSslWrapper(ISslWrapper* ssl) {
    // The pointer is not owned, so the wrapper must outlive its use by both the reader and the
    // writer. Frames already queued are affected as well, since encryption happens when the writer
    // takes them.
    mSsl.store(ssl);
}

int ChannelManager::routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) {
    MessageRouter* const router = mRouter.load();
    if (router == nullptr) return vesk::STATUS_INVALID_CHANNEL;
    return router->routeMessage(channel, message);
}

int ChannelManager::routeChannelControlMsg(const std::shared_ptr<Frame>& frame) {
    MessageRouter* const router = mRouter.load();
    if (router == nullptr) return vesk::STATUS_INVALID_CHANNEL;
    // The frame itself is passed along, and the router may keep it; queueIncoming notices that by
    // the use count.
    return router->routeChannelControlMsg(frame, frame->payload, frame->length);
}

void ChannelManager::reportUnrecoverableError(int status) {
    MessageRouter* const router = mRouter.load();
    // After shutdown there is no router, and the report is dropped.
    if (router != nullptr) router->unrecoverableError(static_cast<vesk::MessageStatus>(status));
}
