#include "Reassembly.h"

#include <algorithm>
#include <cstring>

#include "Channel.h"
#include "Frame.h"
#include "ISslWrapper.h"
#include "VeskLog.h"
#include "protos.pb.h"

// Reassembly of a fragmented message.
//
// A message longer than one frame arrives on its channel as FRAG_FIRST (which announces the
// total), any number of FRAG_CONTINUATION and one FRAG_LAST, in that order (checkFragment).
// The channel keeps one buffer for it (Channel's incoming message), which becomes the
// message handed to the router when the last fragment has been joined:
// - Every fragment's plaintext is written straight behind the bytes joined so far: an
//   encrypted fragment is decrypted there from its frame, the last one included; a plain
//   one (channel 0 before authentication) is copied there. Nothing of the received frame
//   is kept, however much padding its records carry.
// - The buffer starts at min(total, FRAME_REASSEMBLY_STEP). When it is full and the
//   fragment has more plaintext, it is replaced by one FRAME_REASSEMBLY_GROWTH times as
//   large (never beyond the total) and the joined bytes move over once; a message of up to
//   4 MiB thus costs two buffers and one move of 64 KiB. Growth follows the plaintext that
//   has really arrived, never the announced total or the ciphertext: a message holds at
//   most its first step or GROWTH times its joined bytes, so padded records hold no more
//   than the first step.
// - Bounds, each a framing error that drops the message: its plaintext may not pass the
//   total (nor end short of it at FRAG_LAST); at most FRAME_MAX_FRAGMENTS_PER_MESSAGE
//   fragments; a fragment's plaintext not longer than its ciphertext; the buffers of all
//   channels together at most FRAME_MAX_REASSEMBLY_BYTES (ReassemblyBudget; a growth that
//   would pass it takes what is left, and fails when nothing is; a first buffer is all or
//   nothing).
// - A first or last fragment without plaintext (records split over frames, or records
//   without application data) is joined like any other. An encrypted continuation without
//   plaintext is consumed and changes nothing.

namespace {

constexpr uint8_t kFragContinuation = vesk::FRAG_CONTINUATION;
constexpr uint8_t kFragFirst = vesk::FRAG_FIRST;

// A message's fragments add up to more (or, at its end, other) than its total.
void logReassemblyError(uint32_t total, uint64_t received) {
    veskLog("Framing error: expected FRAG_FIRST->message_size=%d, received=%d",
            static_cast<int>(total), static_cast<int>(received));
}

// One fragment's plaintext, read piece by piece: decrypted from its frame, or the frame's
// own bytes when it is plain.
class FragmentPlaintext {
public:
    FragmentPlaintext(const Frame& frame, ISslWrapper* ssl) : mFrame(frame), mSsl(ssl) {}

    FragmentPlaintext(const FragmentPlaintext&) = delete;
    FragmentPlaintext& operator=(const FragmentPlaintext&) = delete;

    // Up to `room` bytes into `out`: how many, or -1 (logged). The first call hands the
    // frame's ciphertext over, with any room, 0 included.
    int read(uint8_t* out, uint32_t room) {
        if (mSsl == nullptr) {
            const uint32_t n = std::min<uint32_t>(room, mFrame.length - mOffset);
            if (n > 0) memcpy(out, mFrame.payload + mOffset, n);
            mOffset += n;
            mMore = mOffset < mFrame.length;
            return static_cast<int>(n);
        }
        if (!mStarted) {
            mStarted = true;
            static uint8_t sNowhere;
            const int n =
                mSsl->decryptFrame(mFrame.payload, mFrame.length, room > 0 ? out : &sNowhere, room);
            if (n >= 0) {
                mMore = false;
                return n;
            }
            if (n == ISslWrapper::kDecryptTooLong) return static_cast<int>(room);  // Full.
            logDecryptFailure(n);
            return -1;
        }
        if (room == 0) return 0;
        const int n = mSsl->decryptionPipelineDequeue(out, room);
        if (n < 0) {
            veskLog("Failed to dequeue from decryption pipeline!");
            return -1;
        }
        if (static_cast<unsigned int>(n) > room) {
            veskLog("Decrypted chunk of %d bytes exceeds the %u bytes asked for", n, room);
            return -1;
        }
        mMore = n > 0;
        return n;
    }

    // Whether the fragment may hold more plaintext.
    bool more() const { return mMore; }

    // Reads and discards what is left: how many bytes, or -1 (logged).
    int64_t drain() {
        int64_t total = 0;
        uint8_t scratch[4096];
        while (mMore) {
            const int n = read(scratch, sizeof(scratch));
            if (n < 0) return -1;
            total += n;
        }
        return total;
    }

private:
    const Frame& mFrame;
    ISslWrapper* const mSsl;  // Unowned; empty for a plain fragment.
    bool mStarted = false;    // The ciphertext was handed over.
    bool mMore = true;        // Plaintext may be left.
    uint32_t mOffset = 0;     // Plain: bytes read.
};

}  // namespace

void logDecryptFailure(int failure) {
    switch (failure) {
        case ISslWrapper::kDecryptRefused:
            veskLog("Failed to enqueue into decryption pipeline!");
            break;
        case ISslWrapper::kDecryptTooLong:
            veskLog("Somehow, the decrypted data is larger than the ciphertext!");
            break;
        case ISslWrapper::kDecryptOverran:
            break;
        default:
            veskLog("Failed to dequeue from decryption pipeline!");
            break;
    }
}

void logDroppedWhileJoined(uint8_t channel) {
    veskLog("Framing error: the message on channel %u was dropped while it was joined",
            static_cast<unsigned int>(channel));
}

uint32_t ReassemblyBudget::growth(uint32_t capacity, uint32_t total, bool started,
                                  uint64_t* wouldHold) const {
    const uint64_t wanted = std::min<uint64_t>(
        total, std::max<uint64_t>(FRAME_REASSEMBLY_STEP,
                                  static_cast<uint64_t>(capacity) * FRAME_REASSEMBLY_GROWTH));
    const uint64_t held = mHeld.load();
    if (held + (wanted - capacity) <= FRAME_MAX_REASSEMBLY_BYTES) {
        return static_cast<uint32_t>(wanted);
    }
    // A first buffer is all or nothing; a message under way takes what is left.
    if (!started || held >= FRAME_MAX_REASSEMBLY_BYTES) {
        *wouldHold = held + (wanted - capacity);
        return capacity;
    }
    return capacity + static_cast<uint32_t>(FRAME_MAX_REASSEMBLY_BYTES - held);
}

ReassemblyBuffer::ReassemblyBuffer(ReassemblyBudget* budget, uint32_t capacity)
    : mBudget(budget), mBytes(IoBuffer::shared(capacity)), mCharged(capacity) {
    mBudget->mHeld.fetch_add(mCharged);
}

ReassemblyBuffer::ReassemblyBuffer(ReassemblyBuffer&& other) noexcept
    : mBudget(other.mBudget), mBytes(std::move(other.mBytes)), mCharged(other.mCharged) {
    other.mBudget = nullptr;
    other.mCharged = 0;
}

ReassemblyBuffer& ReassemblyBuffer::operator=(ReassemblyBuffer&& other) noexcept {
    if (this != &other) {
        release();
        mBudget = other.mBudget;
        mBytes = std::move(other.mBytes);
        mCharged = other.mCharged;
        other.mBudget = nullptr;
        other.mCharged = 0;
    }
    return *this;
}

std::shared_ptr<IoBuffer> ReassemblyBuffer::handOver() {
    std::shared_ptr<IoBuffer> bytes = std::move(mBytes);
    release();
    return bytes;
}

void ReassemblyBuffer::release() {
    if (mBudget != nullptr) mBudget->mHeld.fetch_sub(mCharged);
    mBudget = nullptr;
    mBytes.reset();
    mCharged = 0;
}

// One fragment joined into its channel's message (a new one for FRAG_FIRST): the message as
// the fragment found it, its buffer as it grows, the fragment's plaintext, and what the
// reassembly budget gave and refused.
class FragmentJoin {
public:
    FragmentJoin(ReassemblyBudget* budget, Channel* channel, const Frame& frame)
        : mBudget(budget),
          mChannel(*channel),
          mKind(frame.fragKind()),
          mFirst(frame.fragKind() == kFragFirst) {
        Channel::Joining joining;
        if (mFirst) {
            joining.total = frame.totalLength;
        } else {
            joining = channel->incoming();
        }
        mTotal = joining.total;
        mJoined = joining.bytes;
        mCount = joining.count;
        mBuffer = std::move(joining.buffer);
        mCapacity = joining.held;
    }

    FragmentJoin(const FragmentJoin&) = delete;
    FragmentJoin& operator=(const FragmentJoin&) = delete;

    // Gives a first fragment its first buffer: charged, but not the channel's until it fits.
    void startBuffer() {
        if (mFirst && mTotal > 0) grow(0);
    }

    // Writes the plaintext behind the joined bytes, growing the buffer; false (logged) on failure.
    bool read(const Frame& frame, ISslWrapper* ssl) {
        // The room is bound by the capacity, the total and (the plaintext is never longer) the
        // ciphertext; what breaks a bound is read too, to be counted.
        FragmentPlaintext plain(frame, ssl);
        const uint64_t limit = frame.length;
        for (;;) {
            const uint64_t at = mJoined + mProduced;
            if (at >= mCapacity && at < mTotal && mProduced < limit && plain.more() &&
                mRefused == 0) {
                if (!grow(static_cast<uint32_t>(at))) {
                    logDroppedWhileJoined(frame.channel);
                    return false;
                }
            }
            const uint64_t room =
                std::min<uint64_t>({mCapacity > at ? mCapacity - at : 0,
                                    mTotal > at ? mTotal - at : 0, limit - mProduced});
            if (room == 0 && !plain.more()) break;
            if (room == 0 && mProduced > 0) break;  // What is left breaks a bound.
            const int n =
                plain.read(mBuffer ? mBuffer->data + at : nullptr, static_cast<uint32_t>(room));
            if (n < 0) return false;
            mProduced += static_cast<uint64_t>(n);
            if (!plain.more() || room == 0) break;
        }
        if (plain.more()) {
            const int64_t rest = plain.drain();
            if (rest < 0) return false;
            mProduced += static_cast<uint64_t>(rest);
        }
        return true;
    }

    enum class Check { kFits, kWithoutData, kBroken };
    // The bounds on the plaintext, in a fixed order; the broken one logged.
    Check check(uint16_t ciphertext, bool encrypted) const {
        // In this order, as for a fragment decrypted in its own buffer: longer than the
        // ciphertext, or no ciphertext at all.
        if (encrypted && (ciphertext == 0 || mProduced > ciphertext)) {
            veskLog("Somehow, the decrypted data is larger than the ciphertext!");
            return Check::kBroken;
        }
        if (encrypted && mProduced == 0 && mKind == kFragContinuation) return Check::kWithoutData;
        const uint64_t received = mJoined + mProduced;
        if (received > mTotal) {
            logReassemblyError(mTotal, received);
            return Check::kBroken;
        }
        // Tiny fragments would otherwise cost far more than the bytes they carry.
        if (mCount >= FRAME_MAX_FRAGMENTS_PER_MESSAGE) {
            veskLog("Framing error: more than %u fragments for message_size=%u",
                    FRAME_MAX_FRAGMENTS_PER_MESSAGE, static_cast<unsigned int>(mTotal));
            return Check::kBroken;
        }
        // A first buffer the budget refused fails its fragment, whatever it carries.
        if (mRefused != 0 && (received > mCapacity || mFirst)) {
            veskLog("Framing error: joining messages would hold %llu bytes",
                    static_cast<unsigned long long>(mRefused));
            return Check::kBroken;
        }
        return Check::kFits;
    }

    // Hands the plaintext to the channel's message; false when it was dropped meanwhile.
    bool publish() {
        const uint32_t produced = static_cast<uint32_t>(mProduced);
        if (mFirst) {
            mChannel.startIncoming(mTotal, std::move(mFirstBuffer), produced);
            return true;
        }
        return mChannel.commitIncoming(mBuffer.get(), produced);
    }

private:
    // Grows the buffer, moving `filled` joined bytes over; false when it is no longer the
    // channel's.
    bool grow(uint32_t filled) {
        const uint32_t grown = mBudget->growth(mCapacity, mTotal, !mFirst, &mRefused);
        if (grown == mCapacity) return true;
        ReassemblyBuffer larger(mBudget, grown);
        std::shared_ptr<IoBuffer> bytes = larger.bytes();
        if (filled > 0) memcpy(bytes->data, mBuffer->data, filled);
        if (mFirst) {
            mFirstBuffer = std::move(larger);
        } else if (!mChannel.replaceIncoming(mBuffer.get(), std::move(larger))) {
            return false;
        }
        mBuffer = std::move(bytes);
        mCapacity = grown;
        return true;
    }

    ReassemblyBudget* const mBudget;    // Unowned; the connection's.
    Channel& mChannel;                  // The caller's; outlives the join.
    const uint8_t mKind;                // The fragment's kind.
    const bool mFirst;                  // FRAG_FIRST: the fragment starts the message.
    uint32_t mTotal = 0;                // The message's announced total.
    uint32_t mJoined = 0;               // Bytes joined before the fragment.
    uint32_t mCount = 0;                // Fragments joined before it.
    ReassemblyBuffer mFirstBuffer;      // A first fragment's buffer until it is the channel's.
    std::shared_ptr<IoBuffer> mBuffer;  // The message's buffer; joined bytes from 0.
    uint32_t mCapacity = 0;             // Bytes held for it.
    uint64_t mProduced = 0;             // The fragment's plaintext read so far.
    uint64_t mRefused = 0;              // What a growth the budget refused would have held.
};

FragmentJoinResult reassembleFragment(ReassemblyBudget* budget, Channel* channel,
                                      const Frame& frame, ISslWrapper* ssl) {
    FragmentJoin join(budget, channel, frame);
    join.startBuffer();
    if (!join.read(frame, ssl)) return FragmentJoinResult::kFailed;
    switch (join.check(frame.length, ssl != nullptr)) {
        case FragmentJoin::Check::kBroken:
            return FragmentJoinResult::kFailed;
        case FragmentJoin::Check::kWithoutData:
            return FragmentJoinResult::kWithoutData;
        case FragmentJoin::Check::kFits:
            break;
    }
    if (join.publish()) return FragmentJoinResult::kJoined;
    logDroppedWhileJoined(frame.channel);
    return FragmentJoinResult::kFailed;
}

std::shared_ptr<IoBuffer> takeJoinedMessage(Channel* channel) {
    const Channel::Joining joining = channel->incoming();
    if (!joining.joining) return nullptr;
    if (joining.bytes != joining.total) {
        logReassemblyError(joining.total, joining.bytes);
        return nullptr;
    }
    return channel->takeIncoming();
}
