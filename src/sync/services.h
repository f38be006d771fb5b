#pragma once
// The credentials and the cloud client every screen uses. The program's own
// (creds.json in the data folder, the platform secret store, the deployment's
// base address) unless a test installs others.
#include "sync/client.h"
#include "sync/credentials.h"

namespace velmora::sync {

CredentialStore& credentials();
const ApiClient& api();

// Either may be nullptr to restore the program's own. Interface thread only,
// while no App exists.
void set_services(CredentialStore* creds, const ApiClient* client);

}  // namespace velmora::sync
