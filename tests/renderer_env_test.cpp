/*
 * Checks how facts about the machine are gathered and what is decided from them. The first two
 * tests fill RendererFacts by hand and try the decisions over combinations of flags. The other two
 * call renderer_facts with a lookup function in place of the real environment and with folders
 * under the temporary directory, so the outcome does not depend on the machine's own driver or
 * display.
 */
#include "framework/renderer_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

TEST(RendererEnv, SwitchesTheRendererOffOnlyOnX11WithNvidiaAndNoChoiceMade) {
    // All eight combinations run, and just one expects true: no variable set, X11 and NVIDIA. The
    // braces fill the facts by position, so reordering the struct's fields would change what this
    // tests.
    for (bool set : {false, true}) {
        for (bool x11 : {false, true}) {
            for (bool nvidia : {false, true}) {
                EXPECT_EQ(framework::should_disable_dmabuf_renderer({set, x11, nvidia}), !set && x11 && nvidia)
                    << "set " << set << " x11 " << x11 << " nvidia " << nvidia;
            }
        }
    }
}

TEST(RendererEnv, PaintsOnTheProcessorOnlyWithoutAGpuAndNoChoiceMade) {
    for (bool set : {false, true}) {
        for (bool gpu : {false, true}) {
            // The display and driver facts keep their defaults here, and the last expectation in
            // this loop relies on those not asking for the DMA-BUF switch.
            framework::RendererFacts facts{.cpu_painting_set = set, .gpu_render_node = gpu};
            EXPECT_EQ(framework::should_paint_on_processor(facts), !set && !gpu) << "set " << set << " gpu " << gpu;
            // Putting the layers together follows the GPU alone: the painting variable says nothing of it.
            EXPECT_EQ(framework::should_composite_on_processor(facts), !gpu) << "set " << set << " gpu " << gpu;
            // The two choices are apart: painting on the processor leaves the DMA-BUF renderer alone.
            EXPECT_FALSE(framework::should_disable_dmabuf_renderer(facts));
        }
    }
}

// One environment and whether it must count as X11; a variable missing from the map is unset.
struct Case {
    std::map<std::string, std::string> environment;
    bool x11;
};

TEST(RendererEnv, TellsX11FromTheEnvironment) {
    const Case cases[] = {
        {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, true},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, false},
        // GTK told to draw through X on a Wayland desktop (Xwayland).
        {{{"XDG_SESSION_TYPE", "wayland"}, {"GDK_BACKEND", "x11"}, {"DISPLAY", ":0"}}, true},
        {{{"XDG_SESSION_TYPE", "x11"}, {"GDK_BACKEND", "wayland,x11"}}, false},
        {{{"GDK_BACKEND", "*"}, {"XDG_SESSION_TYPE", "x11"}}, true},
        // No session type (a start from a terminal or over ssh): the display GTK would open.
        {{{"DISPLAY", ":1"}}, true},
        {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{}, false},
    };
    // This test never creates the folder, so the expected answers rest on the variables alone.
    const auto modules = std::filesystem::temp_directory_path() / "bd-renderer-env-none";
    for (const auto& [environment, x11] : cases) {
        auto facts = framework::renderer_facts(
            [&](const char* name) -> const char* {
                // Unset gives null, which differs from a variable set to an empty string. The
                // pointer belongs to the map's string and is good while the map lives.
                auto found = environment.find(name);
                return found == environment.end() ? nullptr : found->second.c_str();
            },
            modules, modules);
        std::string shown;
        for (const auto& [name, value] : environment) shown += name + "=" + value + " ";
        EXPECT_EQ(facts.x11, x11) << shown;
    }
}

TEST(RendererEnv, ReadsTheVariableAndTheModuleFolder) {
    // The process id keeps test runs going on at the same time out of each other's folders.
    const auto modules = std::filesystem::temp_directory_path() / ("bd-renderer-env-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same id may have left, since a leftover nvidia or
    // renderD128 folder would spoil the first checks.
    std::filesystem::remove_all(modules);
    std::filesystem::create_directories(modules / "nouveau");
    const std::map<std::string, std::string> empty_value = {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}};
    // The inner function keeps a reference to the map, not a copy. With lookup({}) the map is a
    // temporary that ends with the full statement, so the result must be used within that call and
    // not stored.
    auto lookup = [](const std::map<std::string, std::string>& environment) {
        return [&environment](const char* name) -> const char* {
            auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        };
    };

    const auto devices = modules / "dri";
    auto facts = framework::renderer_facts(lookup({}), modules, devices);
    EXPECT_FALSE(facts.variable_set);
    EXPECT_FALSE(facts.cpu_painting_set);
    EXPECT_FALSE(facts.nvidia_loaded) << "the free driver is not the one";
    EXPECT_FALSE(facts.gpu_render_node) << "no device folder at all";
    // Set to anything, even nothing, is the user's choice and stays.
    EXPECT_TRUE(framework::renderer_facts(lookup(empty_value), modules, devices).variable_set);
    const std::map<std::string, std::string> painting_off = {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}};
    EXPECT_TRUE(framework::renderer_facts(lookup(painting_off), modules, devices).cpu_painting_set);

    // The nouveau folder is still there, so the driver must be found beside another one.
    std::filesystem::create_directories(modules / "nvidia");
    EXPECT_TRUE(framework::renderer_facts(lookup({}), modules, devices).nvidia_loaded);

    // A display-only card node is no render node; a render node is.
    std::filesystem::create_directories(devices / "card0");
    EXPECT_FALSE(framework::renderer_facts(lookup({}), modules, devices).gpu_render_node);
    // card0 stays in place, so the render node must be found among other entries. Both are plain
    // folders: the name decides, not the kind of file.
    std::filesystem::create_directories(devices / "renderD128");
    EXPECT_TRUE(framework::renderer_facts(lookup({}), modules, devices).gpu_render_node);
    std::filesystem::remove_all(modules);
}

}  // namespace
