// Native file dialogs, modal to a window, for commands running on workers: the dialog runs on the
// main thread while the calling worker waits for its answer.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace framework {

struct FileFilter {
    std::string name;       // "Bryndlemar backup"
    std::string extension;  // "bryndlemar", matched in any letter case
};

// The parent of a dialog: the window holding the calling view, looked up on the main thread.
using ParentFinder = std::function<GtkWindow*()>;

// Blocks the calling worker (never the main thread) until the user chose a local file or cancelled.
// The title says what to choose; the desktop shows it on the dialog's title bar.
std::optional<std::filesystem::path> choose_file(ParentFinder parent, const std::string& title, const FileFilter& filter);
std::optional<std::filesystem::path> choose_folder(ParentFinder parent, const std::string& title);

// Test builds answer dialogs without showing them: the given path, or none for "cancel".
void set_dialog_answer(std::optional<std::string> answer);

}  // namespace framework
