#include "app.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "config/embedded_assets.h"
#include "framework/fatal.h"
#include "framework/main_loop.h"
#include "framework/page_input.h"
#include "framework/renderer_env.h"
#include "framework/restart.h"
#include "commands/table.h"
#include "shell/handover.h"
#include "lock/lock.h"
#include "lock/events.h"
#include "shell/menu.h"
#include "system/paths.h"
#include "system/security.h"
#include "shell/test_hooks.h"
#include "transfer/staging.h"
#include "shell/window.h"

namespace host {
namespace {

constexpr std::size_t kStartupStack = 8'388'608;

struct ContextTask {
    std::optional<config::AssetTable> assets;
    std::optional<config::AppContext> context;
    bool inject_failure = false;
};

void* build_context_on_thread(void* data) {
    auto* task = static_cast<ContextTask*>(data);
    try {
        if (task->inject_failure) throw std::runtime_error("injected failure while building the context");
        task->context.emplace(config::build_app_context(std::move(*task->assets)));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "thread 'bryndlemar-context' panicked: %s\n", error.what());
    }
    return nullptr;
}

config::AppContext build_context(config::AssetTable assets) {
    ContextTask task;
    task.assets.emplace(std::move(assets));
    task.inject_failure = test_hooks::fault() == "context";

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStartupStack);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context_on_thread, &task);
    pthread_attr_destroy(&attributes);
    if (error != 0) framework::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_setname_np(thread, "bryndlemar-ctx");
    pthread_join(thread, nullptr);

    if (!task.context) framework::fatal("the generated application context panicked during its creation");
    return std::move(*task.context);
}

}  // namespace

// On the lock-events thread: the host's lock with its clean-up first, then the page is told.
void on_lock(App& app, lock_events::Cause cause) {
    lock_now_and_wait(app.lock, std::string(lock_events::to_string(cause)));
    app.ipc.emit("lock-now", nlohmann::json(lock_events::to_string(cause)).dump());
}

std::expected<void, std::string> setup(App& app) {
    if (auto window = build_main_window(app); !window) return window;
    if (auto tray = menu::install_tray(app); !tray) return tray;
    lock_events::platform::install(
        std::make_shared<const std::function<void(lock_events::Cause)>>([&app](lock_events::Cause cause) { on_lock(app, cause); }));
    // A partly received transfer older than a day (or without its record) goes before any page runs.
    if (auto data = app.store.data_dir()) transfer::Staging(*data / transfer::kStagingFolder).sweep(transfer::wall_clock_ms());
    return {};
}

void handle_run_event(App& app) {
    std::shared_ptr<transfer::Receiver> receiver;
    {
        auto held = app.states.transfer.lock();
        if (!held.poisoned()) receiver = std::exchange(*held, nullptr);
    }
    if (receiver) receiver->cancel();
    (void)wipe_cache(app.lock);
    // The loop has stopped: wait for the clipboard's answer here rather than through the loop.
    (void)app.states.clipboard.clear_if_ours_now();
}

void run(int argc, char** argv) {
    // Read by WebKit as it sets up, and before any thread exists that could read the environment.
    framework::disable_dmabuf_renderer_where_needed();
    framework::paint_on_processor_where_no_gpu();
    framework::answer_keys_in_order();
    framework::install_fatal_handler();
    // Test builds stay readable through /proc: their tests read and reset the memory counters.
    security::harden_process(/*debuggable=*/test_hooks::enabled());
    const bool automation = test_hooks::automation_requested(argc, argv);

    App* app = nullptr;
    framework::Application application({
        .id = "app.bryndlemar",
        .non_unique = automation,
        .on_second_launch =
            [&app](std::vector<std::string> arguments, std::string working_directory) {
                if (app) on_second_launch(*app, arguments, working_directory);
            },
        .on_ready = [&app]() -> std::expected<void, std::string> {
            if (app->automation) {
                // The driver asks for the window once its session is up.
                app->application.hold();
                return {};
            }
            return setup(*app);
        },
        .on_exit = [&app] { handle_run_event(*app); },
    });
    ManagedStates states;

    config::AppContext context = build_context(config::embedded_assets());
    if (test_hooks::fault() == "window-table") context.config.windows.clear();

    auto built = test_hooks::fault() == "build" ? std::expected<void, std::string>(std::unexpected("injected build failure"))
                                                 : application.build();
    if (!built) framework::fatal("error while building Bryndlemar: " + built.error());
    if (application.is_second_launch()) std::exit(application.run(argc, argv));

    auto data = data_dir();
    auto cache = cache_dir();
    if (!data || !cache) framework::fatal("error while building Bryndlemar: " + (data ? cache.error() : data.error()).message);
    // Before the web view starts: what it or an older version left readable to others is tightened.
    security::make_private_tree(*data);
    security::make_private_tree(*cache);
    framework::WorkerPool workers("bryndlemar-work", 4);
    // Declared before the database thread, so that it outlives every database command waiting on it.
    framework::WorkerPool reading("bryndlemar-read", 1);
    framework::WorkerPool database("bryndlemar-db", 1);
    framework::WorkerPool blocking("bryndlemar-block", 2);
    framework::IpcOptions ipc_options{
        .allowed = [&context](std::string_view key, std::string_view window, bool local) {
            return context.grants.allows(key, window, local);
        },
        .is_app_page = [](const char* uri) { return security::is_app_url(uri); },
        .dispatch = [&app](framework::Invocation&& invocation) { return dispatch_command(*app, std::move(invocation)); },
        .version = context.package.version.to_string(),
        .on_emit = {},
    };
    test_hooks::install_run_hooks(ipc_options);
    framework::IpcTransport ipc(std::move(ipc_options));
    framework::WebRuntime web({
        .scheme = std::string(config::kAppScheme),
        .data_directory = *data / "webview",
        .cache_directory = *cache,
        .handler =
            [&context, &workers, &ipc](framework::SchemeRequest request,
                                       std::function<void(framework::SchemeResponse)> respond) {
                if (request.path.starts_with(framework::IpcTransport::kBytePath)) {
                    ipc.handle_request(std::move(request), std::move(respond));
                    return;
                }
                if (request.method != "GET" && request.method != "HEAD") {
                    respond({.status = 405, .body = {}, .content_type = "text/plain", .headers = {}});
                    return;
                }
                test_hooks::asset_requested(request.path);
                std::function<void()> serve = [&context, &workers, path = request.path,
                                                respond = std::move(respond)]() mutable {
                // Decompressing the bundle takes milliseconds: keep it off the window's thread.
                workers.post([&context, path = std::move(path), respond = std::move(respond)]() mutable {
                    framework::SchemeResponse response{.status = 404, .body = {}, .content_type = "text/plain",
                                                       .headers = {}};
                    if (auto served = config::serve_asset(context.assets, path,
                                                          context.config.security.content_security_policy,
                                                          context.config.security.unmodified_directives)) {
                        response = {.status = 200, .body = std::move(served->bytes),
                                    .content_type = std::move(served->content_type), .headers = {}};
                        if (served->content_security_policy) {
                            response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
                        }
                    }
                    framework::post_to_main([respond = std::move(respond), response = std::move(response)]() mutable {
                        respond(std::move(response));
                    });
                });
                };
                if (test_hooks::hold_asset(request.path, serve)) return;
                serve();
            },
        .automation_allowed = automation,
        .composite_on_processor = framework::composite_on_processor(),
    });

    const store::StoreEnv store_env{data_dir, cache_dir, test_hooks::key_store(), test_hooks::commit_pause()};
    // The lock finds the main window when it runs: none before the window is built.
    framework::PageInput page_input;
    LockScope lock_scope{.clipboard = states.clipboard,
                         .transfer = states.transfer,
                         .link = states.link,
                         .db = states.db,
                         .cause = states.lock_cause,
                         .store = store_env,
                         .workers = workers,
                         .database = database,
                         .view = [&app] { return main_view(*app); },
                         .cover = [&app] { return main_cover(*app); },
                         .load_fresh_page = [&app] { load_fresh_page(*app); },
                         .hold_input = [&page_input] { page_input.hold(); }};
    App handle{.application = application,
               .context = context,
               .states = states,
               .web = web,
               .ipc = ipc,
               .workers = workers,
               .database = database,
               .reading = reading,
               .blocking = blocking,
               .store = store_env,
               .lock = lock_scope,
               .input = page_input,
               .automation = automation};
    app = &handle;
    start_main_view(handle);
    const menu::MenuBar menus = menu::build(handle);
    handle.menus = &menus;
    if (automation) test_hooks::attach_automation(handle, setup);
    test_hooks::install_signal_hooks(handle);

    int status = application.run(argc, argv);
    if (handle.restart) {
        // The clean-up has run; the new program starts as the instance once this one is gone.
        // Should even the fork fail, the new version is installed and starts at the next launch.
        application.release_name();
        (void)framework::start_after_exit(handle.restart->program, security::session_file_mask());
    }
    std::fflush(stdout);
    // Worker threads may still hold work for a window that is gone; end without unwinding them.
    std::_Exit(status);
}

}  // namespace host
