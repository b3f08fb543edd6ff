#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "H264AccessUnits.h"
#include "IPhoneServiceHandler.h"

namespace testphone {

struct MediaSinkScenarioConfig {
    H264AccessUnits video;             // Played on the video sink; no access unit: no video.
    std::set<int> audioStreamTypes;    // vesk::AudioStreamType values of the sinks to play.
    int audioBlocks = 0;               // Blocks per audio stream.
    unsigned int audioBlockBytes = 1920;
    int firstSessionId = 100;          // Session ids count up from here, one per stream.
    uint64_t frameIntervalUs = 33333;  // Timestamp step between data messages.
    // Timestamp of data message `index` as it is sent; index * frameIntervalUs when empty.
    std::function<uint64_t(size_t index)> timestampOf;
};

// What one stream of the scenario saw.
struct MediaStreamRecord {
    uint8_t channel = 0;
    bool video = false;
    int streamType = 0;                 // Audio only.
    int sessionId = 0;
    int configStatus = 0;               // 0 until a CONFIG arrived.
    uint32_t maxUnacked = 0;
    std::vector<uint32_t> configurationIndices;
    int focusNotifications = 0;         // VIDEO_FOCUS_NOTIFICATION messages.
    int lastFocus = 0;
    bool lastFocusUnsolicited = false;
    int sent = 0;                       // Data messages sent.
    int fragmentedSent = 0;             // Of those, longer than one frame.
    int acked = 0;                      // Sum of the acknowledgements' counts.
    int ackMessages = 0;
    int ackTimestamps = 0;              // receive_timestamp_ns values received.
    int maxOutstanding = 0;             // Most data messages unacknowledged at once.
    bool stopped = false;               // STOP sent after the last acknowledgement.
    std::string error;                  // First rule the head unit broke; empty when none.
};

// Plays video and audio on the head unit's media sinks: SETUP, on CONFIG a START with the
// first offered configuration (and the codec configuration for video), then the data
// messages, never more unacknowledged than the CONFIG's max_unacked, and STOP once all
// are acknowledged.
class MediaSinkScenario : public IPhoneServiceHandler {
public:
    explicit MediaSinkScenario(MediaSinkScenarioConfig config);

    void onChannelOpened(PhoneLink& link, const PhoneChannel& channel) override;
    bool onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                   const std::string& body) override;
    bool isDone() const override;
    std::string summary() const override;

    // Streams in the order their channels opened.
    std::vector<MediaStreamRecord> streams() const;

private:
    struct Stream {
        MediaStreamRecord record;
        size_t next = 0;                // Next data message to send.
        size_t total = 0;               // Data messages to send.
    };

    void pump(PhoneLink& link, Stream& stream);
    std::string payload(const Stream& stream, size_t index) const;
    void fail(PhoneLink& link, Stream& stream, const std::string& why);

    const MediaSinkScenarioConfig mConfig;  // As given.
    std::map<uint8_t, Stream> mStreams;     // By channel.
    std::vector<uint8_t> mOrder;            // Channels in opening order.
    int mNextSessionId;                     // For the next stream.
};

}  // namespace testphone
