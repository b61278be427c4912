// The asset table generated from the web export at build time.
#pragma once

#include "config/asset_table.h"

namespace config {

AssetTable embedded_assets();

}  // namespace config
