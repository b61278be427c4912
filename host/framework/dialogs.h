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
std::optional<std::filesystem::path> choose_file(ParentFinder parent, const FileFilter& filter);
std::optional<std::filesystem::path> choose_folder(ParentFinder parent);

// Test builds answer dialogs without showing them: the given path, or none for "cancel".
void set_dialog_answer(std::optional<std::string> answer);

}  // namespace framework
