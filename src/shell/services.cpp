/*
 * Chooses between an installed service and the program's own on each call; installed pointers are
 * not owned and must outlive their use.
 */
#include "shell/services.h"

namespace velmora::shell {

namespace {
sync::CredentialStore* g_creds = nullptr;
const sync::ApiClient* g_client = nullptr;
}  // namespace

sync::CredentialStore& credentials() { return g_creds ? *g_creds : sync::program_credentials(); }
const sync::ApiClient& api() { return g_client ? *g_client : sync::program_client(); }

void set_services(sync::CredentialStore* creds, const sync::ApiClient* client) {
    g_creds = creds;
    g_client = client;
}

}  // namespace velmora::shell
