// Which command keys the page may call, and from where. Filled in with the full grant list
// together with the command transport.
#pragma once

namespace config {

class CommandGrants {};

}  // namespace config
