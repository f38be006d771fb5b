/*
 * Builds the deployment settings in layers: the defaults in Deployment, then the string values of
 * a JSON file, then environment variables, so the environment wins. One key table drives both
 * passes. The process-wide copy is filled on first use or by a reload, under one mutex.
 */
#include "platform/deployment.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/json_read.h"
#include "platform/paths.h"

namespace velmora::platform {

namespace {

// Ties a JSON key and an environment name to the member both of them fill.
struct Key {
    const char* json;
    const char* env;
    std::string Deployment::*field;
};

// A setting missing from this table keeps its default, because both passes walk only these rows.
const Key kKeys[] = {
    {"api_base", "VELMORA_API_BASE", &Deployment::api_base},
    {"zip_api_base", "VELMORA_ZIP_API_BASE", &Deployment::zip_api_base},
    {"vpic_api_base", "VELMORA_VPIC_API_BASE", &Deployment::vpic_api_base},
    {"ca_bundle", "VELMORA_CA_BUNDLE", &Deployment::ca_bundle},
    {"master_username", "VELMORA_MASTER_USERNAME", &Deployment::master_username},
    {"business_address1", "VELMORA_BUSINESS_ADDRESS1", &Deployment::business_address1},
    {"business_address2", "VELMORA_BUSINESS_ADDRESS2", &Deployment::business_address2},
    {"business_phone", "VELMORA_BUSINESS_PHONE", &Deployment::business_phone},
    {"device_id", "VELMORA_DEVICE_ID", &Deployment::device_id},
};

std::mutex g_mu;
Deployment g_current;
bool g_loaded = false;

}  // namespace

Deployment load_deployment(const std::filesystem::path& json_file) {
    Deployment d;
    std::ifstream in(json_file, std::ios::binary);
    if (in) {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Too deep or not JSON: unreadable, the defaults hold.
        const auto j = parse_json_bounded(text);
        if (j.is_object()) {
            for (const Key& k : kKeys) {
                auto it = j.find(k.json);
                // A value of another type, such as a number, is skipped and the default stays.
                if (it != j.end() && it->is_string()) d.*(k.field) = it->get<std::string>();
            }
        }
    }
    for (const Key& k : kKeys) {
        const char* v = std::getenv(k.env);
        // Only an unset variable is passed over: one set to empty text replaces the file's value
        // with empty text.
        if (v) d.*(k.field) = v;
    }
    return d;
}

// The reference is to g_current itself, so a later reload changes what its holder reads.
const Deployment& deployment() {
    std::lock_guard lock(g_mu);
    if (!g_loaded) {
        g_current = load_deployment(executable_dir() / "deployment.json");
        g_loaded = true;
    }
    return g_current;
}

void reload_deployment() {
    std::lock_guard lock(g_mu);
    g_current = load_deployment(executable_dir() / "deployment.json");
    g_loaded = true;
}

}  // namespace velmora::platform
