// The smallest host: one listener, the instance, a refused start. Exits 0 when the library
// answers as a fresh one should.
#include <cstdio>

#include "IMiravo.h"

namespace {

class Session final : public libmiravo::ISessionListener {
public:
    void onStateChanged(libmiravo::State) override { ++changes; }
    void onVoiceSession(uint8_t) override {}
    void onAudioFocusRequest(uint8_t) override {}
    void onVideoFocus(uint8_t) override {}
    int changes = 0;
};

}  // namespace

int main() {
    Session session;
    libmiravo::IMiravo* miravo = libmiravo::IMiravo::instance();
    miravo->setSessionListeners(&session, nullptr, nullptr);
    miravo->start(libmiravo::ConnectUsb);  // Refused: no USB accessory in this build.
    const bool ok = miravo->getState() == libmiravo::State::Disconnect && !miravo->isRunning() &&
                    session.changes == 0 && miravo == libmiravo::IMiravo::instance();
    std::printf("consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
