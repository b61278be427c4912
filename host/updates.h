// The update found by the last check.
#pragma once

#include <optional>

#include "framework/guarded.h"

namespace host {

struct FoundUpdate {};

struct PendingUpdate : framework::Guarded<std::optional<FoundUpdate>> {};

}  // namespace host
