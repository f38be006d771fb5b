// Registration scan text as a scanner types it into the VIN or plate field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "documents/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto r = velmora::documents::parse_registration_scan(text);
    if (r) {
        // The fixed form takes its fields by position, whatever they hold.
        if (r->vin.size() != 17 || r->plate.size() > 8) std::abort();
    }
    return 0;
}
