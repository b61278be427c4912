// Starting the program again once this process has ended, so that the new one finds the
// single-instance name free and the old one's clean-up complete.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace framework {

// Forks a waiter that keeps none of this process's files open, waits until this process has
// exited, and then execs program in a session of its own with the file mask this process was
// started with (file_mask). Call it last, right before exiting.
std::expected<void, std::string> start_after_exit(const std::filesystem::path& program, mode_t file_mask);

}  // namespace framework
