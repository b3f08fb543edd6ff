#include "PhoneState.h"

#include <cstdio>

namespace libmiravo {

std::string phoneNoteText(const PhoneNote& note) {
    char text[128] = "";
    switch (note.kind) {
        case PhoneNote::Kind::kReplaces:
            std::snprintf(text, sizeof(text),
                          "mv wifi client fd = %d replaces fd = %d; the next run serves it",
                          note.fd, note.otherFd);
            break;
        case PhoneNote::Kind::kKeptShutDown:
            std::snprintf(text, sizeof(text),
                          "mv wifi client fd = %d kept for the next run is shut down: fd = %d "
                          "replaces it",
                          note.fd, note.otherFd);
            break;
        case PhoneNote::Kind::kNoRunWaits:
            std::snprintf(text, sizeof(text),
                          "mv wifi client fd = %d closed: no run waits for a phone", note.fd);
            break;
        case PhoneNote::Kind::kKeptGone:
            std::snprintf(text, sizeof(text),
                          "mv wifi phone fd = %d that reconnected has gone, dropped", note.fd);
            break;
        case PhoneNote::Kind::kServedKept:
            std::snprintf(text, sizeof(text),
                          "mv wifi phone fd = %d reconnected before this run: served without a "
                          "new wireless setup",
                          note.fd);
            break;
    }
    return text;
}

}  // namespace libmiravo
