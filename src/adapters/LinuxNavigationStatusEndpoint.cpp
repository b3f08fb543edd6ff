#include "LinuxNavigationStatusEndpoint.h"

#include <string>

#include "INavigationStatusCallbacks.h"

namespace libmiravo {

class NavigationStatusCallbacks : public INavigationStatusCallbacks {
public:
    void navigationStatusCallback(int status) override {
        VESK_LOG_REPEATABLE("navigation status callback, status = %d", status);
    }
    void navigationNextTurnCallback(const std::string& road, int turnSide, int event,
                                    const std::string& image, int turnAngle,
                                    int turnNumber) override {
        const std::string imageText = "[" + std::to_string(image.size()) + " bytes]";
        VESK_LOG_REPEATABLE(
            "navigation next turn callback, road = %s, turn side = %d, event = %d, "
            "image = %s, turn angle = %d, turn number = %d",
            VeskUtil::EscapeForLog(road).c_str(), turnSide, event, imageText.c_str(), turnAngle,
            turnNumber);
    }
    void navigationNextTurnDistanceCallback(
        int distance, int timeSeconds, int displayDistanceE3,
        vesk::NavigationNextTurnDistanceEvent_DistanceUnits displayDistanceUnit) override {
        VESK_LOG_REPEATABLE(
            "navigation next turn distance callback, distance = %d, time seconds = %d, "
            "display distance E3 = %d, display distance unit = %d",
            distance, timeSeconds, displayDistanceE3, static_cast<int>(displayDistanceUnit));
    }
};

LinuxNavigationStatusEndpoint::LinuxNavigationStatusEndpoint(
    std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId, int32_t minimumIntervalMs,
    int32_t imageWidth, int32_t imageHeight, int32_t imageColourDepth, int instrumentClusterType)
    : EndpointAdapter(receiver,
                      makeEndpoint<NavigationStatusEndpoint>(
                          *receiver, serviceId, minimumIntervalMs, imageWidth, imageHeight,
                          imageColourDepth, instrumentClusterType),
                      std::make_shared<NavigationStatusCallbacks>()) {}

LinuxNavigationStatusEndpoint::~LinuxNavigationStatusEndpoint() = default;

bool LinuxNavigationStatusEndpoint::init() {
    // Set before the start and the registration, so that the first message already finds its
    // handler.
    mEndpoint->setCallbacks(mCallbacks);
    mEndpoint->start();
    return registerEndpoint();
}

void LinuxNavigationStatusEndpoint::shutdown() {
    // Stopping needs the endpoint, so it comes before release; the check covers a shutdown without
    // one.
    if (mEndpoint) mEndpoint->stop();
    release("Shutting down navigation status");
}

}  // namespace libmiravo
