// Backup files that reach the program outside its file dialog: dropped on the window, or named on
// the command line of a second launch. Either way the file becomes the picked file and the page
// hears of it through "desktop-import-file".
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace host {

struct App;

inline constexpr const char* kDropOneFile = "Drop one .bryndlemar file at a time.";

// A drop of files on the main window, with the dropped paths.
void handle_window_event(App& app, const std::vector<std::string>& paths);

// The arguments of a second launch (program path first) and the directory it was started in.
void on_second_launch(App& app, const std::vector<std::string>& arguments, const std::string& working_directory);

// Watches the main window's page for dropped files: they come to the host and never reach the page.
void accept_file_drops(App& app, GtkWidget* view);

}  // namespace host
