#pragma once

#include <string>

#include "MiravoExport.h"

namespace libmiravo {

// The configuration as the host sees it: MiravoConfig::instance() is the process-wide object
// that IMiravo::init loads. The host reads what it may change and changes it; each setter that
// changes a value saves the user file at once (a user file that is a symbolic link stays one,
// the file it leads to is replaced). A change reaches the phone at the next connection. The
// slot order is the host's ABI: add at the end only, reorder nothing.
//
// Every operation may be called from any host thread, also while a connection runs.
class MIRAVO_EXPORT MiravoConfig {
public:
    // What the setters below change, as it is now.
    struct Values {
        std::string carId;
        bool audioEnable;
        unsigned char driverPosition;  // 0 left, 1 right, 2 center, 3 unknown.
        unsigned int density;
        unsigned int phyWidth;  // Physical size of the display, millimetres.
        unsigned int phyHeight;
        unsigned int screenWidth;  // Range of touch coordinates.
        unsigned int screenHeight;
        unsigned int displayWidth;  // Display area the video sizes are chosen from.
        unsigned int displayHeight;
    };

    static MiravoConfig* instance();

    virtual Values values() const = 0;
    // Each does nothing when the value is the current one, and before IMiravo::init (logged:
    // init would replace the value). A driver position above 3 and a size of 0 are refused
    // (logged), as the file reader refuses them.
    virtual void setScreenDensity(unsigned short density) = 0;
    virtual void setDisplayResolution(unsigned int width, unsigned int height) = 0;
    virtual void setScreenPhy(unsigned int width, unsigned int height) = 0;
    virtual void setScreenResolution(unsigned int width, unsigned int height) = 0;
    virtual void setDriverPosition(unsigned char position) = 0;
    virtual void setAudioEnable(bool enable) = 0;
    virtual void setCarId(const std::string& id) = 0;
    // A new car id of `length` random lower-case hex digits, '-' before every eighth (32 gives
    // four groups of eight), stored as setCarId does; returns it.
    virtual std::string genCarId(int length) = 0;

protected:
    ~MiravoConfig() = default;
};

}  // namespace libmiravo
