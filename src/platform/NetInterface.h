#pragma once

#include <string>

struct ifaddrs;

namespace libmiravo {

// Hardware address of interface `name` as "aa:bb:cc:dd:ee:ff" (lower-case hex); logs
// "local mac:%s". On failure logs "create socket fail...mac" or "ioctl SIOCGIFHWADDR error!\n"
// and returns the empty string.
std::string interfaceHardwareAddress(const std::string& name);

// First IPv4 address, in dotted form, among the entries of `list` whose names begin with
// `name`. Each IPv4 or IPv6 address seen is logged as "%s IP Address %s"; an entry without an
// address writes "ifa_addr is null, find next" on standard output. Empty when none.
std::string findInterfaceIpv4(const struct ifaddrs* list, const std::string& name);

// findInterfaceIpv4 over the system's interface list.
std::string interfaceIpv4Address(const std::string& name);

}  // namespace libmiravo
