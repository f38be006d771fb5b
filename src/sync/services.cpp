/*
 * Hands out the credential store and cloud client, preferring installed overrides to the program's
 * own; the overrides are borrowed pointers, so their owner must keep them alive while installed.
 */
#include "sync/services.h"

namespace velmora::sync {

namespace {
CredentialStore* g_creds = nullptr;
const ApiClient* g_client = nullptr;
}  // namespace

CredentialStore& credentials() { return g_creds ? *g_creds : program_credentials(); }
const ApiClient& api() { return g_client ? *g_client : program_client(); }

void set_services(CredentialStore* creds, const ApiClient* client) {
    g_creds = creds;
    g_client = client;
}

}  // namespace velmora::sync
