// Why the vault was last locked, kept across the page's reload until the page asks once.
#pragma once

#include <optional>
#include <string>

#include "framework/guarded.h"

namespace host {

struct LockCauseHolder : framework::Guarded<std::optional<std::string>> {};

}  // namespace host
