/*
 * Requests key bindings when the first input channel opens, then checks what comes back on that
 * channel. The opening hook stores the channel id that onMessage filters on, and onMessage fills
 * the record that isDone and summary read. A failed check goes through fail, which keeps the first
 * error, and that error alone is enough for isDone to stop waiting.
 */
#include "InputScenario.h"

#include "PhoneLink.h"

namespace testphone {

void InputScenario::onChannelOpened(PhoneLink& link, const PhoneChannel& channel) {
    // A later input channel gets no binding request, and onMessage turns its messages away,
    // because the record holds a single channel id.
    if (mActive) return;
    mActive = true;
    mRecord.channel = channel.id;
    vesk::KeyBindingRequest request;
    for (int keycode : mConfig.keycodes) request.add_keycodes(keycode);
    link.log("input: binding " + std::to_string(request.keycodes_size()) + " key codes");
    link.sendMessage(channel.id, vesk::INPUT_MESSAGE_KEY_BINDING_REQUEST, request);
}

bool InputScenario::onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                              const std::string& body) {
    if (channel.id != mRecord.channel) return false;
    if (type == vesk::INPUT_MESSAGE_KEY_BINDING_RESPONSE) {
        vesk::KeyBindingResponse response;
        if (!response.ParseFromString(body)) {
            fail(link, "key binding response does not parse");
            return true;
        }
        if (mRecord.bindingAnswered) fail(link, "second key binding response");
        mRecord.bindingAnswered = true;
        mRecord.bindingStatus = response.status();
        link.log("input: key binding answered " + std::to_string(response.status()));
        for (int event : mConfig.feedbackEvents) {
            vesk::InputFeedback feedback;
            // Configured events are plain ints, so values the enum does not know are skipped
            // before the cast.
            if (!vesk::FeedbackEvent_IsValid(event)) continue;
            feedback.set_event(static_cast<vesk::FeedbackEvent>(event));
            link.sendMessage(channel.id, vesk::INPUT_MESSAGE_INPUT_FEEDBACK, feedback);
        }
        return true;
    }
    if (type == vesk::INPUT_MESSAGE_INPUT_REPORT) {
        vesk::InputReport report;
        if (!report.ParseFromString(body)) {
            fail(link, "input report does not parse");
            return true;
        }
        // A report with none of these three events may come before the binding answer. An early
        // one that has them is an error, but it is still stored and counted.
        if (!mRecord.bindingAnswered && (report.has_key_event() || report.has_absolute_event() ||
                                         report.has_relative_event())) {
            fail(link, "key report before the key binding was answered");
        }
        mRecord.reports.push_back(report);
        link.log("input: report " + std::to_string(mRecord.reports.size()) + " at " +
                 std::to_string(report.timestamp()));
        return true;
    }
    return false;
}

bool InputScenario::isDone() const {
    if (!mActive || !mRecord.error.empty()) return true;
    // With reports = 2, an answered binding and one report keep the phone waiting, and the second
    // report ends the wait. With 0 the answer alone is enough.
    return mRecord.bindingAnswered &&
           mRecord.reports.size() >= static_cast<size_t>(mConfig.reports);
}

std::string InputScenario::summary() const {
    if (!mActive) return std::string();
    std::string out = "input: binding " + std::to_string(mRecord.bindingStatus) + ", " +
                      std::to_string(mRecord.reports.size()) + " reports";
    if (!mRecord.error.empty()) out += ", error: " + mRecord.error;
    return out;
}

void InputScenario::fail(PhoneLink& link, const std::string& why) {
    if (mRecord.error.empty()) mRecord.error = why;
    link.log("input: " + why);
}

}  // namespace testphone
