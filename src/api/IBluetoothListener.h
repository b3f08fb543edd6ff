#pragma once

#include <string>

namespace libmiravo {

// The head unit's Bluetooth side. Held as a plain, non-owning pointer; slot order is the
// host's ABI; the library never deletes it (protected non-virtual destructor, no slot).
// The std::string parameters and result tie the host to the library's C++ ABI.
class IBluetoothListener {
public:
    // On the run-loop thread while the connection is built: the car's Bluetooth address.
    virtual std::string getCarBluetoothAddress() = 0;
    // On the link's reader thread for every pairing request; 1 marks it as one to delay.
    virtual int getPhonePairingState(const std::string& phoneAddress) = 0;
    // On the reader thread for every pairing request while "autoEnableBt" is on, before
    // getPhonePairingState; 1 marks the pairing as one to delay.
    virtual int getBluetoothState() = 0;
    // On the reader thread for every pairing request, last; non-zero: already paired.
    virtual int isPaired(const std::string& phoneAddress) = 0;

protected:
    ~IBluetoothListener() = default;
};

}  // namespace libmiravo
