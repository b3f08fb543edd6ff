#pragma once

#include <string>
#include <vector>

// Access-point credentials the host fills for one credentials request.
struct CarWifiCredentialsStruct {
    std::string ssid;           // Network name.
    std::string password;       // Passphrase; secret, never logged.
    int securityMode = 0;       // vesk::WifiSecurityMode value.
    int accessPointType = 0;    // vesk::AccessPointType value.
    std::vector<int> channels;  // Wi-Fi channel numbers, in the order sent.
};
