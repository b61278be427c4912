/*
 * Reads the environment and two system folders to decide how web views draw, and passes two of the
 * three decisions on as environment variables. Each parameterless function gathers the facts
 * afresh, hands them to a predicate that looks at nothing else, then sets its variable or returns
 * the answer. The lookup and the folders are arguments of the gathering step, so it also works on
 * made-up ones.
 */
#include "framework/renderer_env.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace framework {
namespace {

// An unset variable and an empty one both come out as empty text, so the callers fall through to
// their next source.
std::string_view value_of(const std::function<const char*(const char*)>& environment, const char* name) {
    const char* value = environment(name);
    return value ? value : "";
}

// GTK takes the first backend GDK_BACKEND names; without it the session type says which display
// the desktop gives; without that, a Wayland display wins over an X one, as GTK tries it first.
bool draws_through_x11(const std::function<const char*(const char*)>& environment) {
    // "wayland,x11" yields "wayland", so false; "*" names no backend and leaves the choice to the
    // session.
    if (auto backend = value_of(environment, "GDK_BACKEND"); !backend.empty() && backend != "*") {
        return backend.substr(0, backend.find(',')) == "x11";
    }
    if (auto session = value_of(environment, "XDG_SESSION_TYPE"); !session.empty()) return session == "x11";
    return value_of(environment, "WAYLAND_DISPLAY").empty() && !value_of(environment, "DISPLAY").empty();
}

bool gpu_render_node_in(const std::filesystem::path& devices) {
    std::error_code error;
    // A folder that is missing or can't be read sets error, which ends the loop without throwing
    // and counts as no render node.
    for (std::filesystem::directory_iterator entry(devices, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

// This process's facts, from its environment and the system's folders.
RendererFacts current_facts() {
    return renderer_facts([](const char* name) { return std::getenv(name); }, "/sys/module", "/dev/dri");
}

}  // namespace

bool should_disable_dmabuf_renderer(const RendererFacts& facts) {
    return !facts.variable_set && facts.x11 && facts.nvidia_loaded;
}

bool should_paint_on_processor(const RendererFacts& facts) { return !facts.cpu_painting_set && !facts.gpu_render_node; }

// Unlike painting, no variable overrides this.
bool should_composite_on_processor(const RendererFacts& facts) { return !facts.gpu_render_node; }

RendererFacts renderer_facts(const std::function<const char*(const char*)>& environment,
                             const std::filesystem::path& modules, const std::filesystem::path& devices) {
    std::error_code error;
    return {
        .variable_set = environment(kDisableDmabufVariable) != nullptr,
        .x11 = draws_through_x11(environment),
        .nvidia_loaded = std::filesystem::is_directory(modules / "nvidia", error),
        .cpu_painting_set = environment(kCpuPaintingVariable) != nullptr,
        .gpu_render_node = gpu_render_node_in(devices),
    };
}

void disable_dmabuf_renderer_where_needed() {
    if (should_disable_dmabuf_renderer(current_facts())) setenv(kDisableDmabufVariable, "1", 0);
}

void paint_on_processor_where_no_gpu() {
    if (should_paint_on_processor(current_facts())) setenv(kCpuPaintingVariable, "1", 0);
}

bool composite_on_processor() { return should_composite_on_processor(current_facts()); }

}  // namespace framework
