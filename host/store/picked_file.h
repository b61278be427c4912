// The one backup file the user picked, dropped or passed to a second launch.
#pragma once

#include <optional>

#include "framework/guarded.h"

namespace store {

struct PickedBackup {};

struct PickedFile : framework::Guarded<std::optional<PickedBackup>> {};

}  // namespace store
