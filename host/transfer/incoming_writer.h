// The incoming file written on a thread of its own: the receive session decrypts the next bytes
// while this thread writes the ones before them, in the order they were handed over, and flushes
// them to the disk at the marks it is given. A mark is reported only once every byte before it is
// on the disk, so an acknowledgement sent for it still promises that much, power cut included.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "store/file_ops.h"

namespace transfer {

class IncomingWriter {
public:
    // Flushes a file's data to the disk; fdatasync, or a stand-in in tests. 0 or an errno value.
    using Sync = std::function<int(int fd)>;

    // Takes the file, open for appending. wake_fd (an eventfd, or -1) is signalled whenever a mark
    // has been flushed or writing failed; it must outlive the writer. At most `limit` bytes wait to
    // be written: append waits beyond that.
    IncomingWriter(store::UniqueFd file, int wake_fd, std::size_t limit, Sync sync = {});
    ~IncomingWriter();
    IncomingWriter(const IncomingWriter&) = delete;
    IncomingWriter& operator=(const IncomingWriter&) = delete;

    // Queues a copy of the bytes. False once writing has failed.
    bool append(std::span<const std::uint8_t> bytes);
    // Reports `mark` through take_flushed once everything appended so far is on the disk.
    void flush_at(std::uint64_t mark);
    // The marks flushed since the last call, in order.
    std::vector<std::uint64_t> take_flushed();
    bool failed();

    // Writes what is queued, flushes the file (fsync when whole, else fdatasync) and hands it back;
    // the system's text when a write or the flush failed.
    std::expected<store::UniqueFd, std::string> finish(bool whole);
    // Drops what is still queued and stops; the file is closed.
    void abandon();

private:
    struct Piece {
        std::vector<std::uint8_t> bytes;  // empty for a mark
        std::uint64_t mark = 0;
    };

    void run();
    void stop(bool drop_queued);
    void signal();

    store::UniqueFd file_;
    int wake_fd_;
    std::size_t limit_;
    Sync sync_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable queued_;
    std::condition_variable room_;
    std::deque<Piece> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;  // written buffers, wiped, for the next pieces
    std::vector<std::uint64_t> flushed_;
    std::size_t waiting_bytes_ = 0;  // queued or being written
    std::string error_;  // why writing stopped; empty while it goes on
    bool stopping_ = false;
    bool drop_ = false;

    std::thread thread_;
};

}  // namespace transfer
