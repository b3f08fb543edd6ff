#include "AccessoryCommFactory.h"

#include <utility>

#include "UsbAccessoryCommunication.h"
#include "WifiAccessoryCommunication.h"

namespace libmiravo {

namespace {

// Filled step by step because an initializer list would have to copy the unique_ptrs.
std::map<int, std::unique_ptr<IAccessoryCommunication>> makeComms() {
    std::map<int, std::unique_ptr<IAccessoryCommunication>> comms;
    comms.emplace(0, std::make_unique<UsbAccessoryCommunication>());
    comms.emplace(1, std::make_unique<WifiAccessoryCommunication>());
    return comms;
}

}  // namespace

AccessoryCommFactory::AccessoryCommFactory() : mComms(makeComms()) {}

AccessoryCommFactory& AccessoryCommFactory::instance() {
    // Never destroyed: a run may use its accessories until the process ends.
    static AccessoryCommFactory* const factory = new AccessoryCommFactory;
    return *factory;
}

IAccessoryCommunication* AccessoryCommFactory::getAccessoryComm(int type) const {
    const auto found = mComms.find(type);
    return found == mComms.end() ? nullptr : found->second.get();
}

}  // namespace libmiravo
