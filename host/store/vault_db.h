// The vault database host and the process-wide lock that every database command holds.
#pragma once

#include <optional>

#include "framework/guarded.h"

namespace store {

class VaultDb {};

struct DbState : framework::Guarded<std::optional<VaultDb>> {};

}  // namespace store
