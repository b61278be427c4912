// The clipboard handle and a digest of the secret the program last wrote.
#pragma once

#include "framework/guarded.h"

namespace host {

struct ClipboardRecord {};

struct ClipboardState : framework::Guarded<ClipboardRecord> {};

}  // namespace host
