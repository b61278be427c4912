/*
 * Runs the page's update check and update install, both against the one pending_update slot in the
 * application state. Each command builds its updater settings afresh from the configuration, the
 * package version and the way this copy was installed. Failures go back to the page as short text
 * codes. A successful install sends no reply and instead posts the restart to the main loop, which
 * records it and then quits.
 */
#include "updates.h"

#include <cstdio>
#include <cstdlib>

#include "app_handle.h"
#include "commands/call.h"
#include "framework/main_loop.h"

namespace host {

using updates::UpdateError;

updates::UpdaterSettings builder(const App& app) {
    updates::UpdaterSettings settings;
    const auto& plugins = app.context.config.plugins;
    // A missing entry or one of the wrong type is skipped and leaves that setting at its default.
    // Endpoints are filtered one by one, so ["a", 5] yields just "a".
    if (auto updater = plugins.find("updater"); updater != plugins.end() && updater->is_object()) {
        if (auto endpoints = updater->find("endpoints"); endpoints != updater->end() && endpoints->is_array()) {
            for (const auto& endpoint : *endpoints) {
                if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
            }
        }
        if (auto pubkey = updater->find("pubkey"); pubkey != updater->end() && pubkey->is_string()) {
            settings.pubkey = pubkey->get<std::string>();
        }
        if (auto required = updater->find("requireSignedVersion"); required != updater->end() && required->is_boolean()) {
            settings.require_signed_version = required->get<bool>();
        }
    }
    settings.running_version = app.context.package.version.to_string();
    settings.installation = updates::current_installation();
    settings.run_privileged = updates::spawn_runner();
#ifdef BRYNDLEMAR_TEST_HOOKS
    // Test builds only: a feed on loopback, trusted through the test's own certificate authority.
    if (const char* endpoint = std::getenv("BRYNDLEMAR_TEST_UPDATE_ENDPOINT"); endpoint && *endpoint) {
        settings.endpoints = {endpoint};
    }
    if (const char* ca = std::getenv("BRYNDLEMAR_TEST_UPDATE_CA"); ca && *ca) settings.ca_file = ca;
    // "<bytes>,<window ms>,<deadline ms>": limits a test can wait out.
    if (const char* limits = std::getenv("BRYNDLEMAR_TEST_UPDATE_PROGRESS"); limits && *limits) {
        unsigned long long bytes = 0, window = 0, deadline = 0;
        // All three numbers must parse: "1000,200,5000" sets them, while "1000,200" gives 2 and
        // leaves the limits as they were.
        if (std::sscanf(limits, "%llu,%llu,%llu", &bytes, &window, &deadline) == 3) {
            settings.download_progress = {bytes, std::chrono::milliseconds(window), std::chrono::milliseconds(deadline)};
        }
    }
#endif
    return settings;
}

void update_check(Call call) {
    auto found = updates::check_for_update(call.app().states.pending_update, builder(call.app()));
    if (!found) return call.fail_text(updates::error_code(found.error()));
    nlohmann::ordered_json reply;
    reply["available"] = found->has_value();
    // Two layers: the expected has already been checked for failure, and here an empty optional
    // means no update, sent as available false with version null.
    reply["version"] = *found ? nlohmann::ordered_json(**found) : nlohmann::ordered_json(nullptr);
    call.ok_ordered(reply);
}

void update_install(Call call) {
    auto program = updates::install_pending_update(call.app().states.pending_update, builder(call.app()));
    if (!program) return call.fail_text(updates::error_code(program.error()));

    // The page is never answered: it goes away with this process.
    App& app = call.app();
    // The reference to the app is taken before the call is moved away. The shared pointer keeps
    // the closure copyable, and the copy in app.restart keeps the call alive after the closure is
    // gone. The restart is stored before quit() so that it is in place when the loop stops.
    framework::post_to_main([&app, program = std::move(*program), unanswered = std::make_shared<Call>(std::move(call))] {
        app.restart = App::Restart{program, unanswered};
        app.application.quit();
    });
}

}  // namespace host
