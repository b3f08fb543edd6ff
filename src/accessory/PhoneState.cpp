#include "PhoneState.h"

#include <cstdio>

namespace libmiravo {

const char* phoneNoteFormat(PhoneNote::Kind kind) {
    // The first %d is the note's fd, the second (where there is one) its otherFd.
    switch (kind) {
        case PhoneNote::Kind::kReplaces:
            return "mv wifi client fd = %d replaces fd = %d; the next run serves it";
        case PhoneNote::Kind::kKeptShutDown:
            return "mv wifi client fd = %d kept for the next run is shut down: fd = %d replaces it";
        case PhoneNote::Kind::kNoRunWaits:
            return "mv wifi client fd = %d closed: no run waits for a phone";
        case PhoneNote::Kind::kKeptGone:
            return "mv wifi phone fd = %d that reconnected has gone, dropped";
        case PhoneNote::Kind::kServedKept:
            return "mv wifi phone fd = %d reconnected before this run: served without a new "
                   "wireless setup";
    }
    return "";
}

std::string phoneNoteText(const PhoneNote& note) {
    char text[128] = "";
    std::snprintf(text, sizeof(text), phoneNoteFormat(note.kind), note.fd, note.otherFd);
    return text;
}

}  // namespace libmiravo
