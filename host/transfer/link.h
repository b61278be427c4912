// The open raw link to the phone.
#pragma once

#include <memory>

#include "framework/guarded.h"

namespace transfer {

class Link {};

struct LinkHolder : framework::Guarded<std::shared_ptr<Link>> {};

}  // namespace transfer
