#include "framework/renderer_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

TEST(RendererEnv, SwitchesTheRendererOffOnlyOnX11WithNvidiaAndNoChoiceMade) {
    for (bool set : {false, true}) {
        for (bool x11 : {false, true}) {
            for (bool nvidia : {false, true}) {
                EXPECT_EQ(framework::should_disable_dmabuf_renderer({set, x11, nvidia}), !set && x11 && nvidia)
                    << "set " << set << " x11 " << x11 << " nvidia " << nvidia;
            }
        }
    }
}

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
    const auto modules = std::filesystem::temp_directory_path() / "bd-renderer-env-none";
    for (const auto& [environment, x11] : cases) {
        auto facts = framework::renderer_facts(
            [&](const char* name) -> const char* {
                auto found = environment.find(name);
                return found == environment.end() ? nullptr : found->second.c_str();
            },
            modules);
        std::string shown;
        for (const auto& [name, value] : environment) shown += name + "=" + value + " ";
        EXPECT_EQ(facts.x11, x11) << shown;
    }
}

TEST(RendererEnv, ReadsTheVariableAndTheModuleFolder) {
    const auto modules = std::filesystem::temp_directory_path() / ("bd-renderer-env-" + std::to_string(::getpid()));
    std::filesystem::remove_all(modules);
    std::filesystem::create_directories(modules / "nouveau");
    const std::map<std::string, std::string> empty_value = {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}};
    auto lookup = [](const std::map<std::string, std::string>& environment) {
        return [&environment](const char* name) -> const char* {
            auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        };
    };

    auto facts = framework::renderer_facts(lookup({}), modules);
    EXPECT_FALSE(facts.variable_set);
    EXPECT_FALSE(facts.nvidia_loaded) << "the free driver is not the one";
    // Set to anything, even nothing, is the user's choice and stays.
    EXPECT_TRUE(framework::renderer_facts(lookup(empty_value), modules).variable_set);

    std::filesystem::create_directories(modules / "nvidia");
    EXPECT_TRUE(framework::renderer_facts(lookup({}), modules).nvidia_loaded);
    std::filesystem::remove_all(modules);
}

}  // namespace
