/*
 * Looks up the hardware address and the IPv4 address of a network interface by name. The hardware
 * address comes from an ioctl on a short-lived socket, the IPv4 address from a walk over the
 * system's interface list. The walk takes the list as a parameter, so it also works on a list the
 * caller supplies. Failure gives an empty string.
 */
#include "NetInterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "VeskLog.h"

namespace libmiravo {

std::string interfaceHardwareAddress(const std::string& name) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        veskLog("create socket fail...mac");
        return std::string();
    }
    ifreq request{};
    // Longer names cannot name an interface; the request then fails.
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    std::string mac;
    // The length test comes first because a name cut to fit could match a different interface.
    if (name.size() < IFNAMSIZ && ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18.
        char text[18];
        snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                 b[5]);
        mac = text;
        veskLog("local mac:%s", mac.c_str());
    } else {
        veskLog("ioctl SIOCGIFHWADDR error!\n");
    }
    close(fd);
    return mac;
}

std::string findInterfaceIpv4(const struct ifaddrs* list, const std::string& name) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Only the first name.size() characters are compared: wlan1 also accepts wlan10, and an
        // empty name accepts every named entry.
        if (entry->ifa_name == nullptr ||
            strncmp(entry->ifa_name, name.c_str(), name.size()) != 0) {
            continue;
        }
        if (entry->ifa_addr == nullptr) {
            veskTrace("ifa_addr is null, find next");
            continue;
        }
        char text[INET6_ADDRSTRLEN] = "";
        int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
            veskLog("%s IP Address %s", VeskUtil::EscapeForLog(entry->ifa_name).c_str(), text);
            return text;
        }
        // An IPv6 address is logged only; the search goes on for an IPv4 entry.
        if (family == AF_INET6) {
            const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
            veskLog("%s IP Address %s", VeskUtil::EscapeForLog(entry->ifa_name).c_str(), text);
        }
    }
    return std::string();
}

std::string interfaceIpv4Address(const std::string& name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    // The result is a string of its own, so the list can be freed before returning.
    std::string address = findInterfaceIpv4(list, name);
    freeifaddrs(list);
    return address;
}

}  // namespace libmiravo
