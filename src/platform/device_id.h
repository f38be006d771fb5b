#pragma once
// DEVICE_ID: names this computer in every push and in the pull path.
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::platform {

// "DESKTOP-" and the decimal value of a 48-bit address.
std::string device_id_from_address(std::uint64_t address48);

// From the first adapter, by name, that is not a loopback and has a non-zero
// hardware address; nullopt when there is none. Read once per process.
std::optional<std::string> hardware_device_id();

}  // namespace velmora::platform
