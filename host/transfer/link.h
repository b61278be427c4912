// The open raw link to the phone.
#pragma once

#include <memory>

#include "framework/guarded.h"

namespace transfer {

// The raw link; the phone link fills it in. Until then no link is ever open.
class Link {
public:
    void close() {}
};

struct LinkHolder : framework::Guarded<std::shared_ptr<Link>> {
    // Removes and gives the open link; nothing when there is none or the lock is poisoned.
    std::shared_ptr<Link> take() {
        auto held = lock();
        if (held.poisoned()) return nullptr;
        return std::exchange(*held, nullptr);
    }
};

}  // namespace transfer
