// The running phone transfer.
#pragma once

#include <memory>

#include "framework/guarded.h"

namespace transfer {

class Receiver {};

struct TransferHolder : framework::Guarded<std::shared_ptr<Receiver>> {};

}  // namespace transfer
