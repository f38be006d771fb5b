// The bodies of the VIN decoder's and the postal-code service's answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    velmora::sync::VinInfo v = velmora::sync::read_vin_answer(body);
    (void)v;
    auto z = velmora::sync::read_zip_answer(body);
    (void)z;
    return 0;
}
