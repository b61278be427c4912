// The remembered sync folders, loaded on first use.
#pragma once

#include <memory>

#include "framework/guarded.h"

namespace store {

class SyncFolders {};

struct SyncFolderState : framework::Guarded<std::shared_ptr<SyncFolders>> {};

}  // namespace store
