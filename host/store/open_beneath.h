// Opening an entry below a folder so that nothing outside the folder can be reached, whatever the
// folder holds or how it changes meanwhile: ".." and symbolic links are followed only while they
// stay inside, absolute link targets are refused, and every step works on an open descriptor.
#pragma once

#include <expected>
#include <string_view>

#include "store/file_ops.h"

namespace store {

// Opens `relative` (components separated by "/"; empty means the folder itself) below the folder
// open as `folder_fd`, with the open(2) `flags` (O_CLOEXEC is added). Symbolic links inside the
// folder are followed; magic links (/proc/.../fd) never are. Fails with the errno value; EXDEV
// means the path would lead out of the folder.
// Uses openat2(RESOLVE_BENEATH) and falls back to open_beneath_walk where the kernel lacks it.
std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view relative, int flags);

// The same, one component at a time with O_NOFOLLOW, resolving links and ".." itself over the
// descriptors of the folders it has opened. Public so that both ways can be tested alike.
std::expected<UniqueFd, int> open_beneath_walk(int folder_fd, std::string_view relative, int flags);

}  // namespace store
