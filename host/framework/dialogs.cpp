/*
 * Shows a native file chooser on the main thread while the calling thread sleeps on a future. Both
 * public choosers go through run_dialog, which posts the building of the dialog to the main loop;
 * the response handler then fulfils the promise and so wakes the caller. The main thread must not
 * call in here, since it would wait for work only it can do. A preset answer skips all of this.
 */
#include "framework/dialogs.h"

#include <future>
#include <mutex>

#include "framework/main_loop.h"

namespace framework {
namespace {

std::mutex answer_mutex;
// The outer optional says whether an answer is preset, the inner one holds the path or, when
// empty, a cancel. Guarded by answer_mutex.
std::optional<std::optional<std::string>> test_answer;

// GTK's glob patterns match case exactly, so each ASCII letter becomes a two-letter set: "db1"
// gives "*.[dD][bB]1".
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

std::optional<std::filesystem::path> run_dialog(ParentFinder parent, std::string title, GtkFileChooserAction action,
                                                std::optional<FileFilter> filter) {
    {
        // The lock ends with this block, before the wait below, so an open dialog never blocks
        // set_dialog_answer.
        std::lock_guard lock(answer_mutex);
        if (test_answer) {
            if (!*test_answer) return std::nullopt;
            return std::filesystem::path(**test_answer);
        }
    }
    // Shared, because the promise must outlive the posted lambda, which returns as soon as the
    // dialog is shown.
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto future = answer->get_future();
    post_to_main([parent = std::move(parent), title = std::move(title), action, filter = std::move(filter), answer]() mutable {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.c_str(), parent ? parent() : nullptr, action, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        if (filter) {
            GtkFileFilter* files = gtk_file_filter_new();
            gtk_file_filter_set_name(files, filter->name.c_str());
            gtk_file_filter_add_pattern(files, any_case_pattern(filter->extension).c_str());
            // The chooser takes over the filter's floating reference, so nothing here releases it.
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), files);
        }
        // Signal data is a bare pointer, so a heap-allocated shared_ptr carries the ownership
        // across; the handler deletes it, and must therefore run only once.
        auto* held = new std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>(answer);
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                             std::unique_ptr<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>> held(
                                 static_cast<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>*>(data));
                             std::optional<std::filesystem::path> chosen;
                             // Any other response, closing the dialog included, leaves chosen
                             // empty, which callers read as cancelled.
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // An answer that is not a local path counts as cancelled.
                                 if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                     chosen = std::filesystem::path(path);
                                     g_free(path);
                                 }
                             }
                             (*held)->set_value(std::move(chosen));
                             // Drops the reference that gtk_file_chooser_native_new handed out;
                             // GTK does not own native dialogs itself.
                             g_object_unref(dialog);
                         }),
                         held);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return future.get();
}

}  // namespace

std::optional<std::filesystem::path> choose_file(ParentFinder parent, const std::string& title, const FileFilter& filter) {
    return run_dialog(std::move(parent), title, GTK_FILE_CHOOSER_ACTION_OPEN, filter);
}

std::optional<std::filesystem::path> choose_folder(ParentFinder parent, const std::string& title) {
    return run_dialog(std::move(parent), title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::nullopt);
}

void set_dialog_answer(std::optional<std::string> answer) {
    std::lock_guard lock(answer_mutex);
    // An empty answer still engages the outer optional, so it presets a cancel rather than
    // clearing the preset.
    test_answer = std::move(answer);
}

}  // namespace framework
