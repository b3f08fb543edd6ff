#pragma once

#include <map>
#include <memory>

#include "IAccessoryCommunication.h"

namespace libmiravo {

// One accessory connection per connect type, for the life of the process:
// 0 USB (a stand-in that does nothing), 1 Wi-Fi.
class AccessoryCommFactory {
public:
    static AccessoryCommFactory& instance();

    // Null for any other type.
    IAccessoryCommunication* getAccessoryComm(int type) const;

    AccessoryCommFactory(const AccessoryCommFactory&) = delete;
    AccessoryCommFactory& operator=(const AccessoryCommFactory&) = delete;

private:
    AccessoryCommFactory();

    const std::map<int, std::unique_ptr<IAccessoryCommunication>> mComms;  // Owned, by type.
};

}  // namespace libmiravo
