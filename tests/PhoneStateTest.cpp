// The Wi-Fi accessory's "whose phone is this" without sockets: event sequences against the steps
// phoneStep() gives, and every short sequence against the rules the state keeps.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PhoneState.h"

using libmiravo::PhoneNote;
using libmiravo::RunPhase;

namespace {

// A connection: only its number.
struct FakeSocket {
    // The number is a label and no descriptor is opened, so a test can shut down or close a phone
    // without any system call.
    explicit FakeSocket(int number) : mNumber(number) {}
    int fd() const { return mNumber; }
    int mNumber;
};
using Socket = std::shared_ptr<FakeSocket>;
using State = libmiravo::PhoneState<FakeSocket>;
using Event = libmiravo::PhoneEvent<FakeSocket>;
using Step = libmiravo::PhoneStep<FakeSocket>;

// Dereferences its argument, so callers test the pointer first.
std::string fdText(const Socket& s) {
    return std::to_string(s->fd());
}

// "<actions> => <state>": shut N, close N (the refused client), log '<text>', no setup.
std::string describe(const Step& step) {
    // The parts are added in a fixed order (shut, logs, close, no setup), and the expected texts
    // in kRows must follow it. A step that does nothing gives just "=> none" or the like.
    std::string out;
    auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
    if (step.shutDown) add("shut " + fdText(step.shutDown));
    for (const PhoneNote& note : step.notes) add("log '" + libmiravo::phoneNoteText(note) + "'");
    if (step.refused) add("close " + fdText(step.refused));
    if (step.servesKept) add("no setup");
    const State& s = step.state;
    // Indexed by the numeric value of RunPhase, so the names must stay in the order of its
    // enumerators. A new phase without a name here would read past the end of the array.
    static const char* const kPhases[] = {"none", "waiting", "serving", "over"};
    std::string state = kPhases[static_cast<int>(s.run)];
    if (s.phone) state += " " + fdText(s.phone);
    if (s.kept) state += ", kept " + fdText(s.kept);
    if (s.initPending) state += ", init pending";
    // Printed only when the loop is down, since rows start with it running and would otherwise all
    // repeat it.
    if (!s.accepting) state += ", no accept loop";
    // The mark comes from phoneWaitEnds(), not from the phase: "waiting, init pending, no accept
    // loop" has no mark, because a run does not go on waiting when no loop can bring it a phone.
    if (!libmiravo::phoneWaitEnds(s)) state += " [waits]";
    return out.empty() ? "=> " + state : out + " => " + state;
}

// Phones by letter, A = fd 11, B = 12, ...; made at their first mention.
class Phones {
public:
    // Gives the same shared pointer for a letter each time, so "hangup A" names the very
    // connection that "accept A" brought in. C becomes 11 + 2 = 13.
    Socket get(char letter) {
        // The map inserts an empty pointer for a new letter, and the reference lets the next line
        // fill it in place.
        Socket& s = mByLetter[letter];
        if (!s) s = std::make_shared<FakeSocket>(11 + (letter - 'A'));
        return s;
    }
    // "expect", "expect gone" (the kept phone has hung up), "init", "accept A", "hangup A" (the
    // run's reader), "kept-hangup A" (the accept loop), "stop", "loop ends", "loop starts".
    Event parse(const std::string& text) {
        // The phone's letter in the three events that name one; the other events ignore it. The
        // text must not be empty.
        const char last = text.back();
        if (text == "expect") return Event::expect(true);
        if (text == "expect gone") return Event::expect(false);
        if (text == "init") return Event::init();
        if (text == "stop") return Event::stop();
        if (text == "loop ends") return Event::acceptLoop(false);
        if (text == "loop starts") return Event::acceptLoop(true);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. "kept-hangup B" therefore does not match "hangup ", and the order of these tests
        // does not matter.
        if (text.rfind("accept ", 0) == 0) return Event::accept(get(last));
        if (text.rfind("hangup ", 0) == 0) return Event::hangUp(get(last));
        if (text.rfind("kept-hangup ", 0) == 0) return Event::keptHangUp(get(last));
        // Marks the test as failed without ending it; the stop below is there because some event
        // has to be returned.
        ADD_FAILURE() << "unknown event " << text;
        return Event::stop();
    }

private:
    std::map<char, Socket> mByLetter;
};

// The expected texts name fixed numbers, 11 for A and 12 for B, so they fit only rows where B is
// the second letter. Rows wrap these arrays in std::string before joining them, as two char arrays
// cannot be added.
const char kReplacesBA[] = "log 'mv wifi client fd = 12 replaces fd = 11; the next run serves it'";
const char kServedB[] =
    "log 'mv wifi phone fd = 12 reconnected before this run: served without a new wireless "
    "setup'";
const char kClosedB[] = "log 'mv wifi client fd = 12 closed: no run waits for a phone'";
const char kGoneB[] = "log 'mv wifi phone fd = 12 that reconnected has gone, dropped'";

struct Row {
    const char* name;
    // Steps run in order, each from the state the one before it left.
    std::vector<std::pair<std::string, std::string>> steps;  // Event, what it does.
};

// The first run of most rows: expect, init, then A is its phone.
std::vector<std::pair<std::string, std::string>> runWithA(
    std::vector<std::pair<std::string, std::string>> then) {
    std::vector<std::pair<std::string, std::string>> steps = {
        {"expect", "=> waiting, init pending [waits]"},
        {"init", "=> waiting [waits]"},
        {"accept A", "=> serving 11"},
    };
    // The opening three steps are compared as well, so a change in them fails all the rows built
    // on this helper.
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// A replacement passes through several steps. With A serving as 11, "accept B" shuts 11 down, ends
// the run and keeps 12. "stop" then has no phone left to shut and leaves "none, kept 12". "expect"
// hands 12 to the new run at once, with init still pending, and "init" logs that it was served and
// reports "no setup". A late "hangup A" in between or afterwards changes nothing, because 11 is no
// longer held.
const Row kRows[] = {
    {"a run takes the first phone and its stop shuts it down",
     runWithA({{"stop", "shut 11 => none"}, {"hangup A", "=> none"}})},
    {"a phone before any run is closed; one between expect and init is the run's",
     {{"accept B", std::string(kClosedB) + ", close 12 => none"},
      {"expect", "=> waiting, init pending [waits]"},
      {"accept C", "=> serving 13, init pending"},
      {"init", "=> serving 13"}}},
    {"accepted just before the old connection ends by hang-up: kept, the next run serves it",
     runWithA({{"accept B", "shut 11, " + std::string(kReplacesBA) + " => over, kept 12"},
               {"hangup A", "=> over, kept 12"},  // The reader's late end of A.
               {"stop", "=> none, kept 12"},
               {"expect", "=> serving 12, init pending"},
               {"init", std::string(kServedB) + ", no setup => serving 12"},
               {"hangup A", "=> serving 12"},  // Never ends the phone that replaced it.
               {"stop", "shut 12 => none"}})},
    {"accepted just after the old connection hung up: closed, the next run sets up",
     runWithA({{"hangup A", "shut 11 => over"},
               {"accept B", std::string(kClosedB) + ", close 12 => over"},
               {"stop", "=> none"},
               {"expect", "=> waiting, init pending [waits]"},
               {"init", "=> waiting [waits]"},
               {"accept C", "=> serving 13"}})},
    {"accepted just before the run's stop: kept, the stop shuts nothing more",
     runWithA({{"accept B", "shut 11, " + std::string(kReplacesBA) + " => over, kept 12"},
               {"stop", "=> none, kept 12"},
               {"expect", "=> serving 12, init pending"},
               {"init", std::string(kServedB) + ", no setup => serving 12"}})},
    {"accepted just after the run's stop: closed, the next run waits for its own",
     runWithA({{"stop", "shut 11 => none"},
               {"accept B", std::string(kClosedB) + ", close 12 => none"},
               {"expect", "=> waiting, init pending [waits]"},
               {"init", "=> waiting [waits]"}})},
    {"a kept phone that hangs up where the accept loop sees it is forgotten",
     runWithA({{"accept B", "shut 11, " + std::string(kReplacesBA) + " => over, kept 12"},
               {"kept-hangup B", std::string(kGoneB) + " => over"},
               {"stop", "=> none"},
               {"expect", "=> waiting, init pending [waits]"},
               {"init", "=> waiting [waits]"}})},
    {"a kept phone that hangs up unseen is dropped by the next run's open check",
     runWithA({{"accept B", "shut 11, " + std::string(kReplacesBA) + " => over, kept 12"},
               {"stop", "=> none, kept 12"},
               {"expect gone", std::string(kGoneB) + " => waiting, init pending [waits]"},
               {"init", "=> waiting [waits]"}})},
    {"the accept loop's late end of a kept phone the run took touches nothing",
     runWithA({{"accept B", "shut 11, " + std::string(kReplacesBA) + " => over, kept 12"},
               {"stop", "=> none, kept 12"},
               {"expect", "=> serving 12, init pending"},
               {"kept-hangup B", "=> serving 12, init pending"},
               {"init", std::string(kServedB) + ", no setup => serving 12"},
               {"hangup B", "shut 12 => over"}})},
    {"a newer phone replaces a kept one: the kept one's shut-down has its own line",
     runWithA({{"accept B", "shut 11, " + std::string(kReplacesBA) + " => over, kept 12"},
               {"accept C",
                "shut 12, log 'mv wifi client fd = 13 replaces fd = 12; the next run serves it', "
                "log 'mv wifi client fd = 12 kept for the next run is shut down: fd = 13 "
                "replaces it' => over, kept 13"},
               {"kept-hangup B", "=> over, kept 13"},  // The accept loop's late view of B.
               {"stop", "=> none, kept 13"},
               {"expect", "=> serving 13, init pending"},
               {"init",
                "log 'mv wifi phone fd = 13 reconnected before this run: served without a new "
                "wireless setup', no setup => serving 13"}})},
    {"a phone kept between runs is replaced the same way",
     runWithA({{"stop", "shut 11 => none"},
               {"expect", "=> waiting, init pending [waits]"},
               {"accept B", "=> serving 12, init pending"},
               {"accept C",
                "shut 12, log 'mv wifi client fd = 13 replaces fd = 12; the next run serves it' "
                "=> over, kept 13, init pending"},
               {"init", "=> over, kept 13"},
               {"stop", "=> none, kept 13"},
               {"accept D",
                "shut 13, log 'mv wifi client fd = 14 replaces fd = 13; the next run serves it', "
                "log 'mv wifi client fd = 13 kept for the next run is shut down: fd = 14 "
                "replaces it' => none, kept 14"}})},
    {"a run taken over while it still prepares: init still names the phone it took",
     runWithA({{"accept B", "shut 11, " + std::string(kReplacesBA) + " => over, kept 12"},
               {"stop", "=> none, kept 12"},
               {"expect", "=> serving 12, init pending"},
               {"accept C",
                "shut 12, log 'mv wifi client fd = 13 replaces fd = 12; the next run serves it' "
                "=> over, kept 13, init pending"},
               {"init", std::string(kServedB) + ", no setup => over, kept 13"}})},
    {"a run that was never stopped: the next expect shuts its phone down",
     runWithA({{"expect", "shut 11 => waiting, init pending [waits]"}})},
    {"the wait ends while no accept loop runs",
     {{"expect", "=> waiting, init pending [waits]"},
      {"loop ends", "=> waiting, init pending, no accept loop"},
      {"loop starts", "=> waiting, init pending [waits]"},
      {"stop", "=> none"}}},
};

TEST(PhoneStateTest, EventSequencesGiveTheirSteps) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // A new set per row, so letters start again without connections from the row before.
        Phones phones;
        State state;
        // With the loop running, a run without a phone reads as "[waits]"; only the "loop ends"
        // event turns this off.
        state.accepting = true;
        for (const auto& [event, expected] : row.steps) {
            SCOPED_TRACE(event);
            Step step = libmiravo::phoneStep(state, phones.parse(event));
            EXPECT_EQ(expected, describe(step));
            // The state's own rules must hold after each step too, not just the parts that
            // describe() prints.
            EXPECT_TRUE(libmiravo::phoneStateHolds(step.state));
            state = step.state;
        }
    }
}

// An empty socket is held by nobody. Without the first test it would equal an empty phone or kept
// slot, and the checks on steps that shut down or refuse nothing would fail.
bool holds(const State& s, const Socket& socket) {
    return socket && (s.phone == socket || s.kept == socket);
}

// A note carries just a number, so this compares numbers and relies on each connection of a
// sequence having its own. The socket must not be empty.
bool noted(const Step& step, PhoneNote::Kind kind, const Socket& socket) {
    for (const PhoneNote& note : step.notes) {
        if (note.kind == kind && note.fd == socket->fd()) return true;
    }
    return false;
}

// Every sequence of up to six events from the empty state, over every connection seen so far.
TEST(PhoneStateTest, EveryShortSequenceKeepsTheRules) {
    // The connections accepted on the path being explored, not all those made so far; it grows and
    // shrinks with the recursion.
    std::vector<Socket> seen;
    long steps = 0;
    // The lambda calls itself, so it needs a variable of a named type to capture by reference. It
    // returns void because the ASSERT macros leave with a plain return.
    std::function<void(const State&, int)> explore = [&](const State& state, int depth) {
        if (depth == 0) return;
        // The loop event flips the current value, so it is a real change at each point.
        std::vector<Event> events = {Event::expect(true), Event::expect(false), Event::init(),
                                     Event::stop(), Event::acceptLoop(!state.accepting)};
        // Numbered by the length of the path: the first accepted phone is 100, the next 101.
        // Sibling branches may use a number again, but a single path does not, which is what
        // noted() needs.
        const Socket fresh = std::make_shared<FakeSocket>(100 + static_cast<int>(seen.size()));
        events.push_back(Event::accept(fresh));
        // Includes phones already shut down or refused, so late ends of connections that no longer
        // matter are tried as well.
        for (const Socket& s : seen) {
            events.push_back(Event::hangUp(s));
            events.push_back(Event::keptHangUp(s));
        }
        for (const Event& event : events) {
            const Step step = libmiravo::phoneStep(state, event);
            const State& next = step.state;
            ++steps;
            ASSERT_TRUE(libmiravo::phoneStateHolds(next));
            // Nothing leaves the state silently: it is shut down, or logged as gone.
            for (const Socket& old : {state.phone, state.kept}) {
                // A phone that moves between the two slots is still held, as when an expect turns
                // the kept phone into the run's.
                if (!old || holds(next, old)) continue;
                ASSERT_TRUE(step.shutDown == old || noted(step, PhoneNote::Kind::kKeptGone, old));
            }
            // What this side ends is no longer anyone's.
            ASSERT_FALSE(holds(next, step.shutDown));
            ASSERT_FALSE(holds(next, step.refused));
            // A kept phone shut down says so.
            if (step.shutDown && step.shutDown == state.kept) {
                ASSERT_TRUE(noted(step, PhoneNote::Kind::kKeptShutDown, state.kept));
            }
            // A run's phone leaves by a stop, a new run, a replacement or its own end.
            if (state.phone && next.phone != state.phone) {
                // A reader's end for another connection must leave the run's phone alone; that is
                // the late end of a phone already replaced.
                ASSERT_TRUE(event.kind != Event::Kind::kHangUp || event.socket == state.phone);
                // An end reported by the accept loop concerns a kept phone, even when it names the
                // one a run has since taken.
                ASSERT_NE(event.kind, Event::Kind::kKeptHangUp);
            }
            // A kept phone leaves by a new run, a newer phone or its own end.
            if (state.kept && next.kept != state.kept) {
                // The mirror of the rule above: the kept slot reacts to the accept loop's report
                // about its own phone and not to the run's reader.
                ASSERT_TRUE(event.kind != Event::Kind::kKeptHangUp || event.socket == state.kept);
                ASSERT_NE(event.kind, Event::Kind::kHangUp);
            }
            // A run's phone comes only from the accept of a waiting run or a kept phone.
            if (next.phone && next.phone != state.phone) {
                ASSERT_TRUE((event.kind == Event::Kind::kAccept &&
                             state.run == RunPhase::kWaiting && next.phone == event.socket) ||
                            (event.kind == Event::Kind::kExpect && next.phone == state.kept));
            }
            if (event.kind == Event::Kind::kAccept) {
                // The two must differ: an accepted phone is either held or refused, so none is
                // lost and none is both kept and closed.
                ASSERT_NE(holds(next, event.socket), step.refused == event.socket);
                ASSERT_EQ(step.refused == event.socket,
                          noted(step, PhoneNote::Kind::kNoRunWaits, event.socket));
                // When an accept shuts a phone down, a note with the new phone's number must say
                // it replaces the old one.
                if (step.shutDown) {
                    ASSERT_TRUE(noted(step, PhoneNote::Kind::kReplaces, event.socket));
                }
            }
            // Holds in both directions: setup is skipped just when the first note says a kept
            // phone is served, so the log and the action cannot drift apart.
            ASSERT_EQ(step.servesKept,
                      !step.notes.empty() && step.notes[0].kind == PhoneNote::Kind::kServedKept);
            const bool added = event.kind == Event::Kind::kAccept;
            // Added after the checks, so deeper steps can hang this phone up, and removed after
            // the recursion so sibling events do not see it. The loop runs over events, which was
            // built beforehand, so changing seen is harmless.
            if (added) seen.push_back(fresh);
            explore(next, depth - 1);
            if (added) seen.pop_back();
            // A failed ASSERT leaves one level of the recursion only; this makes the callers stop
            // too instead of reporting the same fault many times.
            if (HasFatalFailure()) return;
        }
    };
    State start;
    start.accepting = true;
    explore(start, 6);
    // Guards against an exploration that ends early. With n phones seen there are 6 + 2n events,
    // which adds up to 134000 steps at depth 6 but just 16376 at depth 5.
    EXPECT_GT(steps, 100000);
}

}  // namespace
