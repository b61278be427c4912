#include "framework/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

extern char** environ;

namespace framework {

std::expected<void, std::string> start_after_exit(const std::filesystem::path& program, mode_t file_mask) {
    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    const std::string path = program.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));

    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return std::unexpected(std::string("fork: ") + std::strerror(error));
    }
    if (child == 0) {
        // Holding the parent's bus connection or its window's sockets would keep them alive.
        const int wait_end = ends[0];
        if (wait_end > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(wait_end - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(wait_end + 1), UINT_MAX, 0u);
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // The new program records the mask it starts with as the session's: not this one's private mask.
        ::umask(file_mask);
        // The write end closes when the parent is gone, whatever way it ends.
        char byte;
        while (::read(wait_end, &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(wait_end);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(ends[0]);
    // The write end stays open (close-on-exec) until this process exits.
    return {};
}

}  // namespace framework
