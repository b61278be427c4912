// WebKitGTK 2.42 and later draw through DMA-BUF buffers, which leave the window blank on X11 with
// the proprietary NVIDIA driver. There the renderer is switched off before the first web view.
#pragma once

#include <filesystem>
#include <functional>

namespace framework {

inline constexpr const char* kDisableDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

struct RendererFacts {
    bool variable_set = false;   // the variable is in the environment, whatever its value
    bool x11 = false;            // the program draws through X11
    bool nvidia_loaded = false;  // the NVIDIA kernel module is loaded
};

bool should_disable_dmabuf_renderer(const RendererFacts& facts);

// The facts from an environment and a module folder (/sys/module on a real system).
RendererFacts renderer_facts(const std::function<const char*(const char*)>& environment,
                             const std::filesystem::path& modules);

// Sets the variable to 1 for this process and the web processes it starts, when the facts call
// for it. Before any web view exists and before other threads read the environment.
void disable_dmabuf_renderer_where_needed();

}  // namespace framework
