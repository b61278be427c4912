// Receiving from the phone: a 512 MB backup through the real session (Noise, staging writes, ACKs
// and their flushes) from the C++ phone in another process, against the same bytes sent as plain
// TCP into a file with the same flushes, in a private network of the benchmark's own. Also the
// receiving process's resident memory while the file arrives.
//
//   transfer_bench <scratch folder on a real disk> <transfer_phone binary>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/receiver.h"
#include "transfer_support/network.h"
#include "transfer_support/phone.h"

// POSIX leaves it to the program to declare this; spawn hands it on so the phone gets this
// process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Decimal megabytes, 512,000,000 bytes, matching the division by 1e6 when main works out MB/s.
constexpr std::uint64_t kSize = 512ULL * 1'000'000;
constexpr std::uint64_t kFlushEvery = 1'048'576;

// The pointers refer into args, which outlives the call. posix_spawn does not search PATH, so the
// first argument must be a path to the binary. The child's stdout goes to /dev/null, which keeps
// the benchmark's own output to its figures; its stderr is still shown.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the process ends and reaps it. Death by a signal counts as failure just as a
// nonzero exit code does.
bool finished(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uint64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmRSS:   20480 kB". Cutting the six characters of the label leaves
        // blanks, which stoull skips, and it stops at the unit.
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    return 0;
}

void write_source(const fs::path& path) {
    std::ofstream file(path, std::ios::binary);
    std::vector<std::uint8_t> piece(4 << 20);
    // Pieces are 4 MiB, and 122 whole ones make 511,705,088 bytes; the min below cuts the last to
    // the remaining 294,912 so the file is exactly kSize.
    for (std::uint64_t at = 0; at < kSize; at += piece.size()) {
        randombytes_buf(piece.data(), piece.size());
        file.write(reinterpret_cast<const char*>(piece.data()),
                   static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), kSize - at)));
    }
}

// Plain TCP into a file, flushed every mebibyte and at the end: seconds.
double plain(const fs::path& scratch, const std::string& phone, const fs::path& source) {
    // The listener is open before the phone is spawned, so the phone finds something to connect
    // to, and the port is read back from it for the command line.
    auto listener = transfer::Socket::listen_any();
    const auto port = listener->local_port().value();
    // The clock starts before the spawn, as in session, so both times include the phone's start
    // and its connection.
    const auto began = Clock::now();
    pid_t child = spawn({phone, "raw", "--address", "10.213.7.1", "--port", std::to_string(port), "--file", source});
    auto connection = listener->accept();
    if (!connection || !*connection) return -1;
    transfer::Socket socket = std::move(**connection);
    int fd = ::open((scratch / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    std::vector<std::uint8_t> buffer(65'536);
    std::uint64_t received = 0, since_flush = 0;
    for (;;) {
        auto read = socket.read(buffer);
        if (read.status == transfer::Socket::Read::Status::Retry) continue;
        // The end of the stream and an error leave the loop alike; the byte count after it tells a
        // whole file from a cut one.
        if (read.status != transfer::Socket::Read::Status::Data) break;
        if (::write(fd, buffer.data(), read.size) != static_cast<ssize_t>(read.size)) return -1;
        received += read.size;
        since_flush += read.size;
        // Reads bring up to 64 KiB, so a flush can come slightly after the full mebibyte. The
        // counter restarts from zero, which makes at most 488 of these flushes for the whole file.
        if (since_flush >= kFlushEvery) {
            since_flush = 0;
            ::fdatasync(fd);
        }
    }
    ::fsync(fd);
    ::close(fd);
    // Read after the final fsync, so the time includes getting the last bytes to the disk.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (!finished(child) || received != kSize) return -1;
    return seconds;
}

// seconds stays at -1 unless the file arrived, which main takes as a failed run.
struct SessionRun {
    double seconds = -1;
    std::uint64_t rss_before_kib = 0;
    std::uint64_t rss_peak_kib = 0;
};

SessionRun session(const fs::path& scratch, const std::string& phone, const fs::path& source) {
    SessionRun run;
    const fs::path staging = scratch / "transfer-incoming";
    // The previous round's staged file is still here; each round starts from an empty staging
    // folder.
    fs::remove_all(staging);
    auto receiver = transfer::Receiver::start(staging, {test_net::kHostAddress}, {}, {});
    if (!receiver) return run;
    // The receiver must still be waiting at this point, as std::get throws for another phase. The
    // phone needs the code on its command line.
    const auto code = std::get<transfer::Waiting>((*receiver)->state().phase).code;
    run.rss_before_kib = resident_kib();
    std::atomic<bool> done{false};
    // Starting from the value before the transfer keeps the peak from falling below it. Only the
    // sampler writes it, so a plain load, max and store is enough.
    std::atomic<std::uint64_t> peak{run.rss_before_kib};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max<std::uint64_t>(peak, resident_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto began = Clock::now();
    pid_t child = spawn({phone, "send", "--code", code, "--file", source, "--auto-confirm"});
    bool received = false;
    // Polls the state each millisecond, answers the confirmation this side is asked for, and gives
    // up after three minutes. A final state other than Received ends the wait early, with no time
    // recorded.
    for (auto deadline = began + std::chrono::minutes(3); Clock::now() < deadline;) {
        auto state = (*receiver)->state();
        if (std::holds_alternative<transfer::Confirm>(state.phase)) (*receiver)->confirm();
        if (std::holds_alternative<transfer::Received>(state.phase)) {
            received = true;
            break;
        }
        if (state.is_final()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // Set before the join, as the sampler runs until it sees this; the peak is read only once the
    // thread has ended.
    done = true;
    sampler.join();
    run.rss_peak_kib = peak;
    (*receiver)->finish(transfer::FinishOutcome::Failed);  // the phone is told and ends
    // finished comes first in the test so the phone is reaped either way. Once the file has been
    // received its exit code no longer matters, since finish has just told it the transfer failed.
    if (!finished(child) && !received) return run;
    if (received) run.seconds = seconds;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: transfer_bench <scratch folder> <transfer_phone>\n");
        return 2;
    }
    // A write to a connection the phone has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // sodium_init answers 1 when already set up, so only a negative value is a failure. The
    // network is entered before sockets are opened or phones spawned, so both sides are inside it.
    if (sodium_init() < 0 || !test_net::enter_private_network()) {
        std::fprintf(stderr, "transfer_bench: needs root for a private network namespace\n");
        return 2;
    }
    const fs::path scratch = argv[1];
    const std::string phone = argv[2];
    const fs::path source = scratch / "phone.bryndlemar";
    write_source(source);

    // Alternating runs; the best of each counts, as the disk is shared with other work.
    double best_plain = 1e9, best_session = 1e9;
    SessionRun memory;
    for (int round = 0; round < 2; ++round) {
        const double p = plain(scratch, phone, source);
        fs::remove(scratch / "plain.bin");
        SessionRun s = session(scratch, phone, source);
        if (p <= 0 || s.seconds <= 0) {
            std::fprintf(stderr, "transfer_bench: a run failed (plain %.2f s, session %.2f s)\n", p, s.seconds);
            return 1;
        }
        best_plain = std::min(best_plain, p);
        best_session = std::min(best_session, s.seconds);
        // The whole run is kept, not just its peak, so that the two memory figures printed come
        // from the same transfer.
        if (s.rss_peak_kib > memory.rss_peak_kib) memory = s;
    }
    const double mb = static_cast<double>(kSize) / 1e6;
    std::printf("transfer: MB/s %.1f (plain TCP into a file, flushed every MiB)\n", mb / best_plain);
    std::printf("transfer: MB/s %.1f (through the session: Noise, staging, ACKs and their flushes)\n", mb / best_session);
    // Both sides move the same bytes, so the ratio of throughputs is the times turned over: 4 s
    // plain and 5 s by session give 0.80. Higher is better.
    std::printf("transfer: ratio %.2f (session throughput over plain TCP into a file with the same flushes, 512 MB)\n",
                best_plain / best_session);
    std::printf("transfer: MiB %.1f (resident memory of the receiving process before the transfer)\n",
                static_cast<double>(memory.rss_before_kib) / 1024);
    std::printf("transfer: MiB %.1f (resident memory of the receiving process at its peak during the 512 MB transfer)\n",
                static_cast<double>(memory.rss_peak_kib) / 1024);
    return 0;
}
