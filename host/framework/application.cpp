/*
 * Wraps a GtkApplication so that one process per session owns the application id and later
 * launches pass their arguments to it. The constructor creates the object, build() registers it
 * and so settles which role this process has, and run() then either drives the loop or forwards
 * the launch. Both kinds of launch arrive in on_command_line of the first instance, which tells
 * them apart. Windows are kept by label as borrowed pointers that drop out when GTK destroys them.
 */
#include "framework/application.h"

#include "framework/fatal.h"

namespace framework {

Application::Application(ApplicationOptions options) : options_(std::move(options)) {
    // The program name is the application id, as the desktop file and the icon are named after it.
    g_set_prgname(options_.id.c_str());
    // With this flag GLib delivers a launch as "command-line" instead of "activate", so setup
    // hangs on that signal alone.
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (options_.non_unique ? G_APPLICATION_NON_UNIQUE : 0));
    app_ = gtk_application_new(options_.id.c_str(), flags);
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
}

Application::~Application() { g_object_unref(app_); }

std::expected<void, std::string> Application::build() {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        // Copied before the error is freed, as the message belongs to it.
        std::string text = error ? error->message : "registration failed";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    return {};
}

// Has meaning only after build(), since the role is settled by registration.
bool Application::is_second_launch() const { return g_application_get_is_remote(G_APPLICATION(app_)); }

int Application::run(int argc, char** argv) {
    const bool second_launch = is_second_launch();
    int status = g_application_run(G_APPLICATION(app_), argc, argv);
    // A second launch only forwards its arguments, so the exit hook is left to the first instance.
    if (!second_launch && options_.on_exit) options_.on_exit();
    return status;
}

void Application::quit() { g_application_quit(G_APPLICATION(app_)); }

// No release matches this hold, so closing the last window no longer ends the loop; quit() still
// does.
void Application::hold() { g_application_hold(G_APPLICATION(app_)); }

void Application::release_name() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    // A non-unique instance never took the name, so it has none to give up.
    if (!bus || options_.non_unique) return;
    // A synchronous call: once it answers, the bus has let the name go.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", options_.id.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // No reply within 2000 ms, or an error, gives null and is passed over.
    if (reply) g_variant_unref(reply);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void Application::add_window(const std::string& label, GtkWindow* window) {
    // The window class too: both of its names are the application id.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(window, options_.id.c_str(), options_.id.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    windows_[label] = window;
    // From here the open window keeps the loop running.
    gtk_application_add_window(app_, window);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                         auto& windows = static_cast<Application*>(self)->windows_;
                         // Matched by widget, not label: if a label was given to a newer window,
                         // destroying the older one leaves the new entry in place.
                         std::erase_if(windows, [widget](const auto& entry) { return GTK_WIDGET(entry.second) == widget; });
                     }),
                     this);
}

GtkWindow* Application::window(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

// The value returned becomes the exit status of the launch that sent the command line, including
// one from another process.
int Application::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    return guard_callback([&] {
        auto* self = static_cast<Application*>(data);
        if (g_application_command_line_get_is_remote(command_line)) {
            int argc = 0;
            gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
            std::vector<std::string> arguments(argv, argv + argc);
            g_strfreev(argv);
            const gchar* cwd = g_application_command_line_get_cwd(command_line);
            if (self->options_.on_second_launch) self->options_.on_second_launch(std::move(arguments), cwd ? cwd : "");
            return 0;
        }
        // The first launch ignores its arguments.
        if (!self->ready_) {
            // Set before the hook runs, so a launch handled while it is still running cannot start
            // setup twice.
            self->ready_ = true;
            if (self->options_.on_ready) {
                if (auto result = self->options_.on_ready(); !result) {
                    fatal("Failed to setup app: error encountered during setup hook: " + result.error());
                }
            }
        }
        return 0;
    });
}

}  // namespace framework
