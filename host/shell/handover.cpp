/*
 * Routes a backup file from a drop or a second launch into one path: hand_over registers it, then
 * emits a single event with the outcome. For a drop, the signal handlers on the view form a chain:
 * motion accepts the drag, drop requests the URI list, and the received data becomes paths for
 * handle_window_event. Drags without a URI list are left to the web view.
 */
#include "handover.h"

#include <filesystem>

#include "app_handle.h"
#include "shell/window_lookup.h"
#include "store/picked_file.h"

namespace host {
namespace {

void hand_over(App& app, const std::filesystem::path& path) {
    // Waits beside a file the page may be reading; the page takes it when it is free.
    auto registered = app.states.picked_file.hand_over(path);
    nlohmann::ordered_json payload;
    // Success and failure share one event name, so the page tells them apart by the key, Ok or
    // Err.
    if (registered) {
        payload["Ok"] = registered->to_json();
    } else {
        payload["Err"] = {{"message", registered.error().message}};
    }
    app.ipc.emit("desktop-import-file", payload.dump());
}

constexpr const char* kUriList = "text/uri-list";

bool offers_files(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        // Atoms are interned, so equal names give equal pointers and no text is compared.
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
    }
    return false;
}

}  // namespace

void handle_window_event(App& app, const std::vector<std::string>& paths) {
    // Zero paths are refused too, as when only web links were dropped; one link plus one local
    // file counts as one path and goes through.
    if (paths.size() != 1) {
        nlohmann::ordered_json payload;
        payload["Err"] = {{"message", kDropOneFile}};
        app.ipc.emit("desktop-import-file", payload.dump());
        return;
    }
    hand_over(app, paths.front());
}

void on_second_launch(App& app, const std::vector<std::string>& arguments, const std::string& working_directory) {
    show_main_window(app);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::filesystem::path path(arguments[i]);
        // The first argument with a backup extension wins and later ones are ignored; with none,
        // the window is still shown.
        if (!store::has_backup_extension(path)) continue;
        // A relative path means the directory the user launched from, not where the program runs.
        if (path.is_relative() && !working_directory.empty()) path = std::filesystem::path(working_directory) / path;
        hand_over(app, path);
        return;
    }
}

void accept_file_drops(App& app, GtkWidget* view) {
    // These run before the web view's own handlers and stop them for drags of files.
    g_signal_connect(view, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) -> gboolean {
                         if (!offers_files(context)) return FALSE;
                         gdk_drag_status(context, GDK_ACTION_COPY, time);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) -> gboolean {
                         if (!offers_files(context)) return FALSE;
                         // The data arrives later in "drag-data-received", which must finish the
                         // drag.
                         gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
                         // This signal has no return value to claim it with, so its emission is
                         // stopped by name.
                         if (offers_files(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
                     }),
                     nullptr);
    // The handler keeps a bare pointer to app, which must outlive the connection.
    g_signal_connect(
        view, "drag-data-received",
        G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                       gpointer user) {
            // Data of another target was not requested here, so it passes on to the web view.
            if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string(kUriList)) return;
            g_signal_stop_emission_by_name(widget, "drag-data-received");
            std::vector<std::string> paths;
            gchar** uris = gtk_selection_data_get_uris(data);
            for (gchar** uri = uris; uri && *uri; ++uri) {
                // Only local files count; a dropped web link is not a path.
                if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                    paths.emplace_back(path);
                    g_free(path);
                }
            }
            g_strfreev(uris);
            // The FALSE tells the source not to delete its file: this is a copy, not a move.
            gtk_drag_finish(context, TRUE, FALSE, time);
            handle_window_event(*static_cast<App*>(user), paths);
        }),
        &app);
}

}  // namespace host
