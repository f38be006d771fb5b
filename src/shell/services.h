#pragma once
// The credentials and the cloud client every screen uses. The program's own
// (creds.json in the data folder, the platform secret store, the deployment's
// base address) unless a test installs others.
#include "sync/client.h"
#include "sync/credentials.h"

namespace velmora::shell {

sync::CredentialStore& credentials();
const sync::ApiClient& api();

// Either may be nullptr to restore the program's own. Interface thread only,
// while no App exists.
void set_services(sync::CredentialStore* creds, const sync::ApiClient* client);

}  // namespace velmora::shell
