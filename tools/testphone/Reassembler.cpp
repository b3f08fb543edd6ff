/*
 * Rebuilds whole messages from the frames of one channel. Each add() call checks the fragment kind
 * against mActive, then either passes an unfragmented payload straight through or collects
 * fragments in mJoined until the last one arrives. Any violation goes through fail(), which drops
 * the partial message, so the next call starts from a clean state.
 */
#include "Reassembler.h"

#include "FrameCodec.h"

namespace testphone {

Reassembler::Result Reassembler::add(uint8_t kind, uint32_t totalLength,
                                     const std::string& plaintext, std::string* message,
                                     std::string* error) {
    auto fail = [&](const std::string& why) {
        mActive = false;
        mJoined.clear();
        if (error != nullptr) *error = why;
        return Result::Error;
    };
    switch (kind & kFragMask) {
        case kFragUnfragmented:
            if (mActive) return fail("unfragmented frame inside a fragmented message");
            *message = plaintext;
            return Result::Message;
        case kFragFirst:
            if (mActive) return fail("first fragment inside a fragmented message");
            // Checked before the reserve() below, so an announced length cannot cause an
            // allocation above kMaxMessage.
            if (totalLength > kMaxMessage) return fail("announced total too big");
            if (plaintext.size() > totalLength) return fail("first fragment larger than its total");
            mActive = true;
            mTotal = totalLength;
            mJoined = plaintext;
            mJoined.reserve(totalLength);
            return Result::Incomplete;
        case kFragContinuation:
        case kFragLast: {
            if (!mActive) return fail(std::string(fragKindName(kind)) + " fragment without a first");
            // mJoined never exceeds mTotal, so the subtraction cannot wrap. With a total of 10 and
            // 6 bytes joined, a fragment of 5 fails because only 4 are left.
            if (plaintext.size() > mTotal - mJoined.size()) {
                return fail("fragments exceed the announced total " + std::to_string(mTotal));
            }
            mJoined.append(plaintext);
            if ((kind & kFragMask) == kFragContinuation) return Result::Incomplete;
            if (mJoined.size() != mTotal) {
                return fail("message of " + std::to_string(mJoined.size()) +
                            " bytes, announced " + std::to_string(mTotal));
            }
            mActive = false;
            // The swap avoids a copy but leaves the caller's old text in mJoined, hence the
            // clear().
            message->swap(mJoined);
            mJoined.clear();
            return Result::Message;
        }
    }
    return fail("unreachable");
}

}  // namespace testphone
