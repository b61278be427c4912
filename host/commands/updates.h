// The page's two update commands over the signed updater (updates/).
#pragma once

#include "updates/pending.h"
#include "updates/updater.h"

namespace host {

struct App;
class Call;

// What the updater is built from: the updater settings of the application context, the running
// version and how this copy was installed. Test builds may name a loopback feed and its
// certificate authority instead.
updates::UpdaterSettings builder(const App& app);

// {"available", "version"}; fails with "offline", "refused" or "failed".
void update_check(Call call);

// Downloads, verifies and installs the pending update, then restarts the program without ever
// answering; fails with "offline", "refused" or "failed".
void update_install(Call call);

}  // namespace host
