// Starting the program again after an update: the new program runs only once the old process has
// ended, holds none of its files, and starts with the session's file mask rather than the old
// process's private one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/restart.h"

namespace {

TEST(Restart, StartsTheProgramOnceThisProcessHasEnded) {
    char pattern[] = "/tmp/bd-restart-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const auto program = folder / "program.sh";
    const auto out = folder / "out";
    std::ofstream(program) << "#!/bin/sh\n{ umask; ls /proc/self/fd | tr '\\n' ' '; } > \"$RESTART_OUT.part\"\n"
                              "mv \"$RESTART_OUT.part\" \"$RESTART_OUT\"\n";
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    ::setenv("RESTART_OUT", out.c_str(), 1);
    // A file the old process holds without close-on-exec: the new program must not get it.
    const int opened = ::open("/dev/null", O_RDONLY);
    const int held = ::fcntl(opened, F_DUPFD, 50);  // apart from what the shell and ls open themselves
    ::close(opened);
    ASSERT_GE(held, 50);

    pid_t old_process = ::fork();
    ASSERT_GE(old_process, 0);
    if (old_process == 0) {
        ::umask(077);
        auto started = framework::start_after_exit(program, 022);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::_exit(started ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(out)) << "started while the old process still ran";
    int status = 0;
    ASSERT_EQ(::waitpid(old_process, &status, 0), old_process);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream result(out);
    std::string mask;
    std::string descriptors;
    std::getline(result, mask);
    std::getline(result, descriptors);
    EXPECT_EQ(mask, "0022");
    std::istringstream list(descriptors);
    for (int fd; list >> fd;) EXPECT_NE(fd, held) << descriptors;
    EXPECT_FALSE(descriptors.empty());
    ::close(held);
    std::filesystem::remove_all(folder);
}

}  // namespace
