// The application on GTK: single instance over D-Bus, the hand-over of a second launch's
// arguments, the setup hook once the loop is ready, and the exit hook after it stops.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace framework {

struct ApplicationOptions {
    std::string id;
    // Test runs start instances side by side; a normal start is the one instance per session.
    bool non_unique = false;
    // In the first instance, with the arguments and working directory of a later launch.
    std::function<void(std::vector<std::string> arguments, std::string working_directory)> on_second_launch;
    // Once, when the loop is ready. An error stops the program with status 101.
    std::function<std::expected<void, std::string>()> on_ready;
    // After the loop has stopped, before the process ends.
    std::function<void()> on_exit;
};

class Application {
public:
    explicit Application(ApplicationOptions options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Registers on the session bus. A failure is the caller's to report.
    std::expected<void, std::string> build();

    // True when build() found another instance running: run() then hands it the arguments.
    bool is_second_launch() const;

    // Runs the loop until the last window closes or quit() is called; returns the exit status.
    int run(int argc, char** argv);

    // Asks the loop to stop; the exit hook still runs.
    void quit();

    // Keeps the loop alive without a window (used while waiting for an automation driver).
    void hold();

    // Gives up the single-instance name on the session bus at once, so that a program started
    // next becomes the instance; after the loop has stopped only.
    void release_name();

    void add_window(const std::string& label, GtkWindow* window);
    GtkWindow* window(const std::string& label) const;

    GtkApplication* gtk() const { return app_; }

private:
    static int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer self);

    ApplicationOptions options_;
    GtkApplication* app_ = nullptr;
    bool ready_ = false;
    std::map<std::string, GtkWindow*> windows_;
};

}  // namespace framework
