#include "test_hooks.h"

#ifdef BRYNDLEMAR_TEST_HOOKS

#include <glib-unix.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "app_handle.h"
#include "framework/dialogs.h"
#include "shell/handover.h"
#include "shell/menu.h"
#include "framework/fatal.h"
#include "framework/view_cover.h"
#include "shell/window_lookup.h"
#include "input_contract.h"

namespace host::test_hooks {

bool automation_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) return true;
    }
    return false;
}

std::string fault() {
    const char* value = std::getenv("BRYNDLEMAR_TEST_FAULT");
    return value ? value : "";
}

namespace {

// Touched on the main thread only, where requests arrive and control lines run.
std::vector<std::function<void()>> held_assets;

// The life cycle's setup, which the driver's first window runs.
std::expected<void, std::string> (*g_setup)(App&) = nullptr;

// The print dialog as a user sees it, or null while none shows: the printers its list holds, in
// the list's order, the one chosen, and the kind of control that has the keyboard focus. Found by
// type name in the widget tree, so that the test build needs no print header of its own.
nlohmann::json print_dialog_state() {
    GtkWindow* dialog = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window; window = window->next) {
        GtkWidget* widget = GTK_WIDGET(window->data);
        if (std::strcmp(G_OBJECT_TYPE_NAME(widget), "GtkPrintUnixDialog") == 0 && gtk_widget_get_mapped(widget)) {
            dialog = GTK_WINDOW(widget);
        }
    }
    g_list_free(windows);
    if (!dialog) return nullptr;

    nlohmann::json printers = nlohmann::json::array();
    nlohmann::json selected = nullptr;
    // The name of the row's printer: the GtkPrinter one of its columns holds.
    auto printer_name = [](GtkTreeModel* model, GtkTreeIter* row) -> std::optional<std::string> {
        for (int column = 0; column < gtk_tree_model_get_n_columns(model); ++column) {
            if (!g_type_is_a(gtk_tree_model_get_column_type(model, column), G_TYPE_OBJECT)) continue;
            GObject* object = nullptr;
            gtk_tree_model_get(model, row, column, &object, -1);
            if (!object) continue;
            std::optional<std::string> name;
            if (std::strcmp(G_OBJECT_TYPE_NAME(object), "GtkPrinter") == 0) {
                gchar* text = nullptr;
                g_object_get(object, "name", &text, nullptr);
                name = text ? text : "";
                g_free(text);
            }
            g_object_unref(object);
            if (name) return name;
        }
        return std::nullopt;
    };
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
        if (GTK_IS_TREE_VIEW(widget)) {
            GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget));
            GtkTreeIter row;
            bool more = model && gtk_tree_model_get_iter_first(model, &row);
            for (; more; more = gtk_tree_model_iter_next(model, &row)) {
                if (auto name = printer_name(model, &row)) printers.push_back(*name);
            }
            GtkTreeModel* selected_model = nullptr;
            if (gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(widget)), &selected_model, &row)) {
                if (auto name = printer_name(selected_model, &row)) selected = *name;
            }
        }
        if (GTK_IS_CONTAINER(widget)) {
            auto each = +[](GtkWidget* child, gpointer data) { (*static_cast<std::function<void(GtkWidget*)>*>(data))(child); };
            gtk_container_forall(GTK_CONTAINER(widget), each, &visit);
        }
    };
    visit(GTK_WIDGET(dialog));
    GtkWidget* focus = gtk_window_get_focus(dialog);
    return {{"printers", printers},
            {"selected", selected},
            {"focus", focus ? nlohmann::json(G_OBJECT_TYPE_NAME(focus)) : nlohmann::json(nullptr)}};
}

}  // namespace

void attach_automation(App& app, std::expected<void, std::string> (*setup)(App&)) {
    g_setup = setup;
    g_signal_connect(
        app.web.context(), "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
            WebKitApplicationInfo* info = webkit_application_info_new();
            webkit_application_info_set_name(info, "bryndlemar");
            webkit_application_info_set_version(info, 1, 0, 0);
            webkit_automation_session_set_application_info(session, info);
            webkit_application_info_unref(info);
            g_signal_connect(session, "create-web-view",
                             G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                 return framework::guard_callback([&]() -> WebKitWebView* {
                                     auto& app = *static_cast<App*>(data);
                                     if (main_view(app)) return nullptr;  // one window only
                                     if (auto result = g_setup(app); !result) {
                                         framework::fatal("Failed to setup app: error encountered during setup hook: " +
                                                          result.error());
                                     }
                                     return main_view(app);
                                 });
                             }),
                             data);
        }),
        &app);
}

bool extra_origin_allowed(const char* uri) {
    const char* origin = std::getenv("BRYNDLEMAR_TEST_EXTRA_ORIGIN");
    if (!origin || !*origin || !uri) return false;
    std::string prefix = std::string(origin) + "/";
    return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

std::string start_origin(std::string_view app_origin) {
    const char* origin = std::getenv("BRYNDLEMAR_TEST_EXTRA_ORIGIN");
    return origin && *origin ? origin : std::string(app_origin);
}

namespace {

// Appends one answer to the control file's ".result" file, where the test reads its answers.
void write_result(const std::string& line) {
    std::ofstream(std::string(std::getenv("BRYNDLEMAR_TEST_CONTROL")) + ".result", std::ios::app) << line << '\n';
}

// An answer to a control line that carries a call number, in the form an eval's answer takes.
void write_answer(const std::string& call, const nlohmann::json& value) {
    write_result(nlohmann::json{{"__call", std::atoi(call.c_str())}, {"value", value}}.dump());
}

}  // namespace

// Runs a function body in a view (it may await) and writes its JSON result, or the error, as the
// call's one answer.
void evaluate(WebKitWebView* view, const std::string& body) {
    if (!view) {
        write_result(R"({"error":"no such view"})");
        return;
    }
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::string line;
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                line = json ? json : "null";
                g_free(json);
                g_object_unref(value);
            } else {
                line = std::string("{\"error\":") + nlohmann::json(error ? error->message : "failed").dump() + "}";
                g_clear_error(&error);
            }
            write_result(line);
        },
        nullptr);
}

// SIGUSR1 belongs to the JavaScript engine, which suspends threads with it for garbage collection:
// a handler here would leave its collector waiting forever. Tests use SIGUSR2 only.
void install_signal_hooks(App& app) {
    if (!std::getenv("BRYNDLEMAR_TEST_CONTROL")) return;
    g_unix_signal_add(
        SIGUSR2,
        +[](gpointer data) -> gboolean {
            auto& app = *static_cast<App*>(data);
            // The file is taken away before it is read, so lines a test appends meanwhile start a
            // new file for the next signal instead of being overwritten or read twice.
            const std::string path = std::getenv("BRYNDLEMAR_TEST_CONTROL");
            const std::string taken = path + ".taken";
            if (std::rename(path.c_str(), taken.c_str()) != 0) return G_SOURCE_CONTINUE;
            std::ifstream control(taken);
            std::remove(taken.c_str());
            std::string line;
            while (std::getline(control, line)) {
                std::istringstream words(line);
                std::string verb;
                words >> verb;
                std::string rest;
                std::getline(words >> std::ws, rest);
                if (verb == "menu") {
                    if (GtkWidget* item = menu::find_item(rest)) gtk_menu_item_activate(GTK_MENU_ITEM(item));
                } else if (verb == "menukeys") {
                    // Each menu's access keys, the tray's included, answered like an eval with its call number.
                    nlohmann::json menus = nlohmann::json::object();
                    auto keys_of = [](GtkWidget* menu) {
                        nlohmann::json keys = nlohmann::json::array();
                        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
                        for (GList* child = children; child; child = child->next) {
                            if (GTK_IS_SEPARATOR_MENU_ITEM(child->data)) continue;
                            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(child->data));
                            const char* mark = label ? std::strchr(label, '_') : nullptr;
                            keys.push_back(mark && mark[1] ? std::string(1, static_cast<char>(std::tolower(mark[1]))) : "");
                        }
                        g_list_free(children);
                        return keys;
                    };
                    GList* tops = gtk_container_get_children(GTK_CONTAINER(app.menus->bar));
                    for (GList* top = tops; top; top = top->next) {
                        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data))) {
                            menus[gtk_menu_item_get_label(GTK_MENU_ITEM(top->data))] = keys_of(sub);
                        }
                    }
                    g_list_free(tops);
                    if (GtkWidget* item = menu::find_item("tray-show")) menus["tray"] = keys_of(gtk_widget_get_parent(item));
                    write_answer(rest, menus);
                } else if (verb == "release-assets") {
                    for (auto& serve : std::exchange(held_assets, {})) serve();
                } else if (verb == "hide") {
                    if (GtkWindow* window = app.application.window(kMainWindow)) gtk_widget_hide(GTK_WIDGET(window));
                } else if (verb == "eval") {
                    evaluate(main_view(app), rest);
                } else if (verb == "eval-ready") {
                    evaluate(ready_view(app), rest);
                } else if (verb == "drop") {
                    std::vector<std::string> paths;
                    std::istringstream list(rest);
                    for (std::string path; std::getline(list, path, '\t');) {
                        if (!path.empty()) paths.push_back(path);
                    }
                    handle_window_event(app, paths);
                } else if (verb == "menustate") {
                    // Which menu items can be chosen now, answered like an eval with its call number.
                    nlohmann::json items = nlohmann::json::object();
                    for (const char* id : {"import", "receive", "lock", "print", "settings", "quit", "copy-username",
                                           "copy-password", "search", "shortcuts", "guides", "updates"}) {
                        if (GtkWidget* item = menu::find_item(id)) items[id] = gtk_widget_get_sensitive(item) != FALSE;
                    }
                    write_answer(rest, items);
                } else if (verb == "printdialog") {
                    write_answer(rest, print_dialog_state());
                } else if (verb == "event") {
                    static constexpr const char* kPayload =
                        R"({"text":"</script><script>alert(1)</script> \" ' ` ${x} \u2028 \u00fcn\u00ef \\"})";
                    app.ipc.emit("bryndlemar-test", kPayload);
                }
            }
            return G_SOURCE_CONTINUE;
        },
        &app);
}

void install_run_hooks(framework::IpcOptions& options) {
    if (const char* answer = std::getenv("BRYNDLEMAR_TEST_DIALOG_ANSWER")) {
        framework::set_dialog_answer(std::strcmp(answer, "cancel") == 0 ? std::nullopt : std::optional<std::string>(answer));
    }
    if (const char* log = std::getenv("BRYNDLEMAR_TEST_EVENT_LOG")) {
        options.on_emit = [path = std::string(log)](const std::string& event, const std::string& payload) {
            static std::mutex log_mutex;
            std::lock_guard lock(log_mutex);
            std::ofstream(path, std::ios::app) << event << ' ' << payload << '\n';
        };
    }
}

// In the page's own world, before its scripts, in every document the view loads.
void run_before_page(WebKitWebView* view, const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
}

void seed_local_storage(WebKitWebView* view) {
    const char* seed = std::getenv("BRYNDLEMAR_TEST_LOCAL_STORAGE");
    if (!seed || !*seed) return;
    auto entries = nlohmann::json::parse(seed, nullptr, false);
    if (!entries.is_object()) return;
    // The values travel as JSON text, never as script pasted together from them.
    const std::string source = "(() => { const seed = " + entries.dump() +
                               "; for (const [key, value] of Object.entries(seed)) {"
                               " if (typeof value === 'string' && localStorage.getItem(key) === null) localStorage.setItem(key, value); } })();";
    run_before_page(view, source);
}

// A page that never says it takes input: its own attempts to set the mark come to nothing.
void never_take_input(WebKitWebView* view) {
    const char* never = std::getenv("BRYNDLEMAR_TEST_PAGE_NEVER_TAKES_INPUT");
    if (!never || !*never) return;
    const std::string source =
        "(() => { const mark = " + nlohmann::json(std::string(input_contract::kTakesInputAttribute)).dump() + ";"
        " for (const name of ['setAttribute', 'toggleAttribute']) {"
        "   const own = Element.prototype[name];"
        "   Element.prototype[name] = function (attribute, ...rest) {"
        "     if (this === document.documentElement && String(attribute).toLowerCase() === mark) return false;"
        "     return own.call(this, attribute, ...rest);"
        "   };"
        " } })();";
    run_before_page(view, source);
}

// The first real screen (setup or unlock) in the page, with the page's colour published: then two
// frames, so that the frame showing it has been drawn. Answers when that was, in the page's clock
// (microseconds since the epoch).
constexpr const char* kFirstScreenDrawn =
    "await new Promise((done) => {"
    "  const ready = () => !!document.querySelector('meta[name=\"theme-color\"]')?.content"
    "    && !!document.querySelector('[data-desktop-screen=\"setup\"],[data-desktop-screen=\"unlock\"]');"
    "  const watch = new MutationObserver(() => ready() && (watch.disconnect(), done()));"
    "  watch.observe(document, { subtree: true, childList: true, attributes: true });"
    "  if (ready()) watch.disconnect(), done();"
    "});"
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
    "return Math.round((performance.timeOrigin + performance.now()) * 1000);";

struct FirstFrame {
    App* app;
    bool quit_after;
    gulong painted = 0;
};

// The first frame of the window in which the host's cover is down, once the page has drawn its
// first screen: what the user sees first.
void report_first_frame(FirstFrame* probe) {
    GtkWindow* window = probe->app->application.window(kMainWindow);
    GdkFrameClock* clock = window ? gtk_widget_get_frame_clock(GTK_WIDGET(window)) : nullptr;
    if (!clock) {
        delete probe;
        return;
    }
    probe->painted = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
                                          auto* probe = static_cast<FirstFrame*>(data);
                                          framework::ViewCover* cover = main_cover(*probe->app);
                                          if (cover && cover->covered()) return;
                                          g_signal_handler_disconnect(clock, probe->painted);
                                          std::printf("first-frame %lld\n", static_cast<long long>(g_get_monotonic_time()));
                                          std::fflush(stdout);
                                          if (probe->quit_after) probe->app->application.quit();
                                          delete probe;
                                      }),
                                      probe);
    gtk_widget_queue_draw(GTK_WIDGET(window));
}

// At each commit of a page in the watched view, waits in it for its first screen.
void watch_first_screen(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const auto* watch = static_cast<const FirstFrame*>(data);
    webkit_web_view_call_async_javascript_function(
        view, kFirstScreenDrawn, -1, nullptr, "bryndlemar-probe", nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* probe = static_cast<FirstFrame*>(data);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value) {
                std::printf("first-screen-drawn %.0f\n", jsc_value_to_double(value));
                g_object_unref(value);
            }
            // A page replaced before it drew its first screen has no frame to report; a start-up
            // measurement still ends with the next frame.
            if (value || probe->quit_after) report_first_frame(probe);
            else delete probe;
        },
        new FirstFrame{watch->app, watch->quit_after});
}

void watch_view(App& app, WebKitWebView* view) {
    seed_local_storage(view);
    never_take_input(view);
    const char* mode = std::getenv("BRYNDLEMAR_TEST_FIRST_FRAME");
    if (!mode || !*mode) return;
    // For every page the view loads while it serves the window (each lock's fresh page comes in the
    // next view put in service, watched in its turn); freed with the view.
    g_signal_connect_data(view, "load-changed", G_CALLBACK(watch_first_screen),
                          new FirstFrame{&app, std::strcmp(mode, "quit") == 0},
                          [](gpointer data, GClosure*) { delete static_cast<FirstFrame*>(data); }, GConnectFlags{});
}

bool hold_asset(std::string_view path, std::function<void()>& serve) {
    const char* held = std::getenv("BRYNDLEMAR_TEST_HOLD_ASSET");
    if (!held || !*held || path.find(held) == std::string_view::npos) return false;
    held_assets.push_back(std::move(serve));
    return true;
}

void asset_requested(std::string_view path) {
    static const bool logged = [] {
        const char* mode = std::getenv("BRYNDLEMAR_TEST_FIRST_FRAME");
        return mode && *mode;
    }();
    if (!logged) return;
    std::printf("asset %lld %.*s\n", static_cast<long long>(g_get_real_time()), static_cast<int>(path.size()), path.data());
    std::fflush(stdout);
}

bool developer_view() {
    for (const char* name : {"BRYNDLEMAR_TEST_FIRST_FRAME", "BRYNDLEMAR_TEST_RELEASE_VIEW"}) {
        const char* value = std::getenv(name);
        if (value && *value) return false;
    }
    return true;
}

std::function<void(std::string_view)> commit_pause() {
    const char* value = std::getenv("BRYNDLEMAR_TEST_COMMIT_PAUSE");
    if (!value || !*value) return {};
    const auto pause = std::chrono::milliseconds(std::atoi(value));
    return [pause](std::string_view step) {
        std::printf("commit %.*s\n", static_cast<int>(step.size()), step.data());
        std::fflush(stdout);
        std::this_thread::sleep_for(pause);
    };
}

std::function<std::unique_ptr<store::KeyStore>()> key_store() {
    const char* value = std::getenv("BRYNDLEMAR_TEST_KEYRING_PROMPT_MS");
    if (!value || !*value) return store::os_key_store;
    const auto wait = std::chrono::milliseconds(std::atoi(value));
    return [wait] { return std::make_unique<store::OsKeyStore>(store::kKeyService, store::kKeyAccount, wait); };
}

}  // namespace host::test_hooks

#endif
