// The running phone transfer.
#pragma once

#include <memory>

#include "framework/guarded.h"

namespace transfer {

// The receive session; the phone transfer fills it in. Until then no session ever exists, so
// nothing calls these.
class Receiver {
public:
    void suspend() {}
    void cancel() {}
};

struct TransferHolder : framework::Guarded<std::shared_ptr<Receiver>> {};

}  // namespace transfer
