#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace libmiravo {

// Whose phone is which: the Wi-Fi accessory's runs and their connections as one state, changed
// only by phoneStep(). No I/O here: the caller polls, shuts down, closes and logs as the step
// says. `Socket` is the connection type; it needs `int fd() const`.

// The run's side of the state.
enum class RunPhase : uint8_t {
    kNone,     // No run: a client is closed unless it replaces a kept phone.
    kWaiting,  // A run waits: the next client is its phone.
    kServing,  // The run has its phone.
    kOver,     // The run's phone hung up or was replaced; the run gets none until it stops.
};

template <class Socket>
struct PhoneState {
    RunPhase run = RunPhase::kNone;
    std::shared_ptr<Socket> phone;  // The run's phone: set exactly while kServing.
    std::shared_ptr<Socket> kept;   // Replaced a phone; for the next run. Only with kNone, kOver.
    bool initPending = false;       // A run was expected and its init has not come yet.
    int servedFd = -1;              // The kept phone the pending init serves; -1: none.
    bool accepting = false;         // The accept loop runs.
};

// The rules every state keeps; a step from a state that keeps them gives one that keeps them.
template <class Socket>
bool phoneStateHolds(const PhoneState<Socket>& s) {
    return (s.phone != nullptr) == (s.run == RunPhase::kServing) &&
           (!s.kept || s.run == RunPhase::kNone || s.run == RunPhase::kOver) &&
           (!s.initPending || s.run != RunPhase::kNone) && (s.servedFd < 0 || s.initPending);
}

// waitConnectionReady may return: no run waits for a phone, or no accept loop can bring one.
template <class Socket>
bool phoneWaitEnds(const PhoneState<Socket>& s) {
    return !s.accepting || s.run != RunPhase::kWaiting;
}

template <class Socket>
struct PhoneEvent {
    enum class Kind : uint8_t {
        kExpect,      // A run begins (expectPhone, or init without it).
        kInit,        // The run's init.
        kAccept,      // The accept loop accepted `socket`.
        kHangUp,      // The run's reader found `socket` ended (end of stream or an error).
        kKeptHangUp,  // The accept loop saw the kept `socket` end.
        kStop,        // The run ends.
        kAcceptLoop,  // The accept loop starts (`flag`) or ends.
    };

    static PhoneEvent expect(bool keptOpen) { return {Kind::kExpect, nullptr, keptOpen}; }
    static PhoneEvent init() { return {Kind::kInit, nullptr, false}; }
    static PhoneEvent accept(std::shared_ptr<Socket> s) { return {Kind::kAccept, std::move(s)}; }
    static PhoneEvent hangUp(std::shared_ptr<Socket> s) { return {Kind::kHangUp, std::move(s)}; }
    static PhoneEvent keptHangUp(std::shared_ptr<Socket> s) {
        return {Kind::kKeptHangUp, std::move(s)};
    }
    static PhoneEvent stop() { return {Kind::kStop, nullptr, false}; }
    static PhoneEvent acceptLoop(bool runs) { return {Kind::kAcceptLoop, nullptr, runs}; }

    Kind kind;
    std::shared_ptr<Socket> socket;  // kAccept, kHangUp, kKeptHangUp: the connection.
    bool flag = false;               // kExpect: the kept phone is still open; kAcceptLoop: runs.
};

// One log line of a step; phoneNoteText gives its text.
struct PhoneNote {
    enum class Kind : uint8_t {
        kReplaces,      // `fd` replaces `otherFd`, the run's or a kept phone.
        kKeptShutDown,  // The kept `fd` is shut down: `otherFd` replaces it.
        kNoRunWaits,    // The accepted `fd` is closed.
        kKeptGone,      // The kept `fd` has hung up and is forgotten.
        kServedKept,    // The run serves the kept `fd` without the wireless setup.
    };
    Kind kind;
    int fd;
    int otherFd;
};

constexpr size_t kPhoneNoteKinds = 5;
// The printf format of a kind's line: the note's fd, then its otherFd.
const char* phoneNoteFormat(PhoneNote::Kind kind);
std::string phoneNoteText(const PhoneNote& note);

template <class Socket>
struct PhoneStep {
    PhoneState<Socket> state;  // After the event.
    // Ended by this side: shut down (waking its users); closed once its last user lets go.
    std::shared_ptr<Socket> shutDown;
    // The accepted client no run takes: logged, then shut down and closed.
    std::shared_ptr<Socket> refused;
    std::vector<PhoneNote> notes;  // To log, in order.
    bool servesKept = false;       // kInit: the run serves a kept phone, without the setup.
};

template <class Socket>
PhoneStep<Socket> phoneStep(const PhoneState<Socket>& state, const PhoneEvent<Socket>& event) {
    using Kind = typename PhoneEvent<Socket>::Kind;
    using Note = PhoneNote::Kind;
    PhoneStep<Socket> step;
    PhoneState<Socket>& next = step.state;
    next = state;
    switch (event.kind) {
        case Kind::kExpect:
            // A phone still set is of a run that was never stopped.
            step.shutDown = std::move(next.phone);
            next.run = RunPhase::kWaiting;
            next.initPending = true;
            next.servedFd = -1;
            if (next.kept && event.flag) {
                next.servedFd = next.kept->fd();
                next.phone = std::move(next.kept);
                next.run = RunPhase::kServing;
            } else if (next.kept) {
                // Gone before this run: a dead socket must not make the run skip the setup.
                step.notes.push_back({Note::kKeptGone, next.kept->fd(), -1});
                next.kept.reset();
            }
            break;
        case Kind::kInit:
            if (next.servedFd >= 0) {
                step.notes.push_back({Note::kServedKept, next.servedFd, -1});
                step.servesKept = true;
            }
            next.initPending = false;
            next.servedFd = -1;
            break;
        case Kind::kAccept: {
            const std::shared_ptr<Socket>& client = event.socket;
            if (!client) break;
            if (next.run == RunPhase::kWaiting) {
                next.phone = client;
                next.run = RunPhase::kServing;
            } else if (next.phone) {
                // The phone again: the old connection is shut down, the new one kept.
                step.notes.push_back({Note::kReplaces, client->fd(), next.phone->fd()});
                step.shutDown = std::move(next.phone);
                next.run = RunPhase::kOver;
                next.kept = client;
            } else if (next.kept) {
                step.notes.push_back({Note::kReplaces, client->fd(), next.kept->fd()});
                step.notes.push_back({Note::kKeptShutDown, next.kept->fd(), client->fd()});
                step.shutDown = std::move(next.kept);
                next.kept = client;
            } else {
                step.notes.push_back({Note::kNoRunWaits, client->fd(), -1});
                step.refused = client;
            }
            break;
        }
        case Kind::kHangUp:
            // Only while it is still the run's: a late end of a replaced one touches nothing.
            if (event.socket && event.socket == next.phone) {
                step.shutDown = std::move(next.phone);
                next.run = RunPhase::kOver;
            }
            break;
        case Kind::kKeptHangUp:
            if (event.socket && event.socket == next.kept) {
                step.notes.push_back({Note::kKeptGone, next.kept->fd(), -1});
                next.kept.reset();
            }
            break;
        case Kind::kStop:
            // A kept phone stays for the next run.
            step.shutDown = std::move(next.phone);
            next.run = RunPhase::kNone;
            next.initPending = false;
            next.servedFd = -1;
            break;
        case Kind::kAcceptLoop:
            next.accepting = event.flag;
            break;
    }
    return step;
}

}  // namespace libmiravo
