#pragma once
// Values fixed per deployment rather than built into the program: read from
// deployment.json beside the executable, each key overridable by an
// environment variable.
#include <filesystem>
#include <string>

namespace velmora::platform {

struct Deployment {
    std::string api_base = "http://127.0.0.1:8750";          // VELMORA_API_BASE
    std::string zip_api_base = "https://api.zippopotam.us";   // VELMORA_ZIP_API_BASE
    std::string vpic_api_base = "https://vpic.nhtsa.dot.gov"; // VELMORA_VPIC_API_BASE
    std::string ca_bundle;                                     // VELMORA_CA_BUNDLE
    std::string master_username;                               // VELMORA_MASTER_USERNAME
    std::string business_address1 = "1450 W HARBOR BLVD";     // VELMORA_BUSINESS_ADDRESS1
    std::string business_address2 = "VENTURA, CA 93001";      // VELMORA_BUSINESS_ADDRESS2
    std::string business_phone = "805-555-0142";               // VELMORA_BUSINESS_PHONE
    // Takes the place of the network adapter's address in the device id, so
    // two desktops can run on one computer (empty: the adapter's address).
    std::string device_id;                                     // VELMORA_DEVICE_ID
};

// Reads the given file (missing or damaged: defaults), then the environment.
Deployment load_deployment(const std::filesystem::path& json_file);

// The process-wide values: deployment.json beside the executable plus the
// environment, read at the first call. reload_deployment() reads them again
// (tests change the environment between cases).
const Deployment& deployment();
void reload_deployment();

}  // namespace velmora::platform
