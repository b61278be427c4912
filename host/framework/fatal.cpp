#include "framework/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

namespace framework {

void fatal(std::string_view message) {
    std::string line(message);
    line += '\n';
    // write(2) rather than stdio: this can run while other threads hold stdio locks.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(101);
}

void install_fatal_handler() {
    std::set_terminate([] {
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& error) {
                fatal(error.what());
            } catch (...) {
            }
        }
        fatal("terminated");
    });
}

}  // namespace framework
