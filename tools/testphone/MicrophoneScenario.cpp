/*
 * Plays the receiving side of a windowed audio stream. After the open request, onData counts each
 * block and schedules a delayed acknowledgement and an idle check, and either the configured block
 * count or a silent period leads to sendClose. Once mCloseSent is set, pending tasks do nothing
 * and later blocks are only tallied. The tasks capture this scenario and the link by address, so
 * both must outlive whatever is still scheduled.
 */
#include "MicrophoneScenario.h"

#include <algorithm>

#include "media.pb.h"

namespace testphone {

void MicrophoneScenario::onChannelOpened(PhoneLink& link, const PhoneChannel& channel) {
    if (!channel.service.has_media_source_service() || mActive) return;
    mActive = true;
    mRecord.channel = channel.id;
    vesk::MicrophoneRequest request;
    request.set_open(true);
    request.set_max_unacked(mConfig.maxUnacked);
    link.log("microphone channel " + std::to_string(channel.id) + ": open, window " +
             std::to_string(mConfig.maxUnacked));
    link.sendMessage(channel.id, vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, request);
}

void MicrophoneScenario::fail(PhoneLink& link, const std::string& why) {
    if (mRecord.error.empty()) mRecord.error = why;
    link.log("microphone: " + why);
}

void MicrophoneScenario::onData(PhoneLink& link, const std::string& body) {
    if (body.size() < 8) {
        fail(link, "data message shorter than its timestamp");
        return;
    }
    // Blocks already under way at the close stay out of received and the window check, so they
    // cannot cause a window error.
    if (mCloseSent) {
        ++mRecord.receivedAfterClose;
        return;
    }
    uint64_t timestamp = 0;
    // The first eight bytes are the timestamp, high byte first. The cast to uint8_t matters where
    // char is signed: a byte of 0xFF would otherwise extend its sign and overwrite the higher
    // bits.
    for (int i = 0; i < 8; ++i) timestamp = (timestamp << 8) | static_cast<uint8_t>(body[i]);
    if (mRecord.received == 0) mRecord.firstBlock = body.substr(8);
    ++mRecord.received;
    mRecord.sizes.push_back(body.size());
    mRecord.timestamps.push_back(timestamp);
    ++mOutstanding;
    mRecord.maxOutstanding = std::max(mRecord.maxOutstanding, mOutstanding);
    // With a window of 3, the third unacknowledged block is fine and the fourth is an error. It is
    // still counted and acknowledged like the others.
    if (mOutstanding > mConfig.maxUnacked) fail(link, "more blocks than the window");

    // The last block closes the microphone without being acknowledged, so with blocks = 10 at most
    // 9 acknowledgements are sent.
    if (mRecord.received >= mConfig.blocks) {
        sendClose(link);
        return;
    }
    scheduleAck(link);
    scheduleIdleCheck(link, mRecord.received);
}

void MicrophoneScenario::sendClose(PhoneLink& link) {
    if (mCloseSent) return;
    mCloseSent = true;
    vesk::MicrophoneRequest close;
    close.set_open(false);
    link.log("microphone: " + std::to_string(mRecord.received) + " blocks, close");
    link.sendMessage(mRecord.channel, vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, close);
}

// The count passed in acts as a snapshot, so older checks need no cancelling: one scheduled at 4
// blocks does nothing if a fifth has arrived when it runs, since that block scheduled its own
// check.
void MicrophoneScenario::scheduleIdleCheck(PhoneLink& link, int received) {
    link.after(mConfig.idleCloseMs, [this, &link, received] {
        if (mCloseSent || mRecord.received != received) return;
        link.log("microphone: no block for " + std::to_string(mConfig.idleCloseMs) + " ms");
        sendClose(link);
    });
}

// Each task acknowledges exactly one block. While the open response is outstanding it reschedules
// itself at the same delay, leaving the block counted as outstanding.
void MicrophoneScenario::scheduleAck(PhoneLink& link) {
    link.after(mConfig.ackDelayMs, [this, &link] {
        if (mCloseSent) return;
        // A block may overtake the open response; its session id comes with the response.
        if (mRecord.openStatus == 1) {
            scheduleAck(link);
            return;
        }
        vesk::Ack ack;
        ack.set_session_id(mRecord.sessionId);
        ack.set_ack(1);
        --mOutstanding;
        ++mRecord.acked;
        link.sendMessage(mRecord.channel, vesk::MEDIA_MESSAGE_ACK, ack);
    });
}

bool MicrophoneScenario::onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                                   const std::string& body) {
    if (!mActive || channel.id != mRecord.channel) return false;
    switch (type) {
        case vesk::MEDIA_MESSAGE_MICROPHONE_RESPONSE: {
            vesk::MicrophoneResponse response;
            if (!response.ParseFromString(body)) {
                fail(link, "MICROPHONE_RESPONSE does not parse");
                return true;
            }
            // Both requests get the same response type, so mCloseSent decides which one is being
            // answered.
            if (!mCloseSent) {
                if (mRecord.openStatus != 1) {
                    fail(link, "second open response");
                    return true;
                }
                mRecord.openStatus = response.status();
                mRecord.openHadSessionId = response.has_session_id();
                mRecord.sessionId = response.session_id();
                mRecord.opened = response.status() == 0;
                if (!mRecord.opened) {
                    fail(link, "open refused");
                } else {
                    // This first check covers a microphone that opens but never delivers a block;
                    // later ones are scheduled by onData.
                    scheduleIdleCheck(link, mRecord.received);
                }
            } else {
                mRecord.closeStatus = response.status();
                mRecord.closed = true;
                link.log("microphone closed");
            }
            return true;
        }
        case vesk::MEDIA_MESSAGE_DATA:
            onData(link, body);
            return true;
        default:
            return false;
    }
}

std::string MicrophoneScenario::summary() const {
    if (!mActive) return std::string();
    return "microphone: " + std::to_string(mRecord.received) + " blocks, " +
           std::to_string(mRecord.acked) + " acknowledged, at most " +
           std::to_string(mRecord.maxOutstanding) + " of " + std::to_string(mConfig.maxUnacked) +
           " outstanding" + (mRecord.error.empty() ? "" : ", " + mRecord.error);
}

}  // namespace testphone
