// WebKitGTK 2.42 and later draw through DMA-BUF buffers, which leave the window blank on X11 with
// the proprietary NVIDIA driver. There the renderer is switched off before the first web view.
// Without a GPU (no render node), GL is emulated on the processor: there the page's layers are
// painted by the processor directly, which saves the emulation compiling a shader for every new
// kind of drawing, about a second at the first frame of a busy machine; and they are put together
// by the processor too, without GL: setting up the emulated compositor and its shaders took about
// 300 ms before the first frame could show anything.
#pragma once

#include <filesystem>
#include <functional>

namespace framework {

inline constexpr const char* kDisableDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

struct RendererFacts {
    bool variable_set = false;   // the variable is in the environment, whatever its value
    bool x11 = false;            // the program draws through X11
    bool nvidia_loaded = false;  // the NVIDIA kernel module is loaded
    bool cpu_painting_set = false;  // the painting variable is in the environment, whatever its value
    bool gpu_render_node = true;    // a GPU render node exists (renderD* in /dev/dri)
};

bool should_disable_dmabuf_renderer(const RendererFacts& facts);
bool should_paint_on_processor(const RendererFacts& facts);
bool should_composite_on_processor(const RendererFacts& facts);

// The facts from an environment, a module folder (/sys/module on a real system) and a device
// folder (/dev/dri).
RendererFacts renderer_facts(const std::function<const char*(const char*)>& environment,
                             const std::filesystem::path& modules, const std::filesystem::path& devices);

// Sets the variable to 1 for this process and the web processes it starts, when the facts call
// for it. Before any web view exists and before other threads read the environment.
void disable_dmabuf_renderer_where_needed();

// Sets the painting variable to 1 where the facts call for it, under the same conditions.
void paint_on_processor_where_no_gpu();

// Whether this machine's web views should put their layers together without GL.
bool composite_on_processor();

}  // namespace framework
