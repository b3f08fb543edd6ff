#pragma once

#include <cstdint>

// A host that owns wireless TCP settings. A getter's negative result means no value.
class IConnectionConfigurationCallbacks {
public:
    virtual ~IConnectionConfigurationCallbacks() = default;

    virtual int getTcpSetting4() = 0;
    virtual int getTcpSetting3() = 0;
    virtual int getTcpSetting5() = 0;
    virtual void setTcpSetting3(uint32_t value) = 0;
    virtual void setTcpSetting5(uint32_t value) = 0;
    virtual void setTcpSetting4(uint32_t value) = 0;
};
