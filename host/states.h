// The program's shared state, one object of each kind for the life of the process, all empty at
// start. Members are declared in the order they are registered.
#pragma once

#include "services/clipboard.h"
#include "lock/cause.h"
#include "store/picked_file.h"
#include "store/sync_folder.h"
#include "store/vault_db.h"
#include "transfer/link.h"
#include "transfer/receiver.h"
#include "updates/pending.h"

namespace host {

struct ManagedStates {
    store::DbState db;
    store::PickedFile picked_file;
    ClipboardState clipboard;
    transfer::TransferHolder transfer;
    transfer::LinkHolder link;
    LockCauseHolder lock_cause;
    store::SyncFolderState sync_folders;
    updates::PendingUpdate pending_update;
};

}  // namespace host
