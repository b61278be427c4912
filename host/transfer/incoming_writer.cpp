/*
 * Moves bytes from the caller to a file through one queue, drained by a thread the constructor
 * starts. Data and marks share that queue, so a mark's flush runs only after the bytes queued
 * before it are written. The mutex guards the queue, the byte count and the error, but writing and
 * flushing run outside it, so the disk holds up append only once the limit is reached. The first
 * error ends the thread, and later appends return false.
 */
#include "transfer/incoming_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>

#include "transfer/socket.h"

namespace transfer {
namespace {

int data_sync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

// Zeroes the contents but keeps the size, which run still needs afterwards to lower the byte
// count.
void wipe(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace

IncomingWriter::IncomingWriter(store::UniqueFd file, int wake_fd, std::size_t limit, Sync sync)
    : file_(std::move(file)), wake_fd_(wake_fd), limit_(limit), sync_(sync ? std::move(sync) : Sync(data_sync)) {
    // Started in the body, when the members run uses are all constructed.
    thread_ = std::thread(&IncomingWriter::run, this);
    // Thread names hold 15 characters.
    pthread_setname_np(thread_.native_handle(), "bryndlemar-file");
}

IncomingWriter::~IncomingWriter() {
    if (thread_.joinable()) abandon();
}

bool IncomingWriter::append(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> buffer;
    {
        std::unique_lock lock(mutex_);
        // The limit is tested before this piece is added: with a limit of 100 and 99 waiting, 50
        // more bytes are let in, making 149.
        room_.wait(lock, [this] { return !error_.empty() || stopping_ || waiting_bytes_ < limit_; });
        if (!error_.empty() || stopping_) return false;
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
        waiting_bytes_ += bytes.size();
    }
    buffer.assign(bytes.begin(), bytes.end());
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Piece{std::move(buffer), 0});
    }
    queued_.notify_one();
    return true;
}

void IncomingWriter::flush_at(std::uint64_t mark) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Piece{{}, mark});
    }
    queued_.notify_one();
}

std::vector<std::uint64_t> IncomingWriter::take_flushed() {
    std::lock_guard lock(mutex_);
    return std::exchange(flushed_, {});
}

bool IncomingWriter::failed() {
    std::lock_guard lock(mutex_);
    return !error_.empty();
}

void IncomingWriter::run() {
    for (;;) {
        Piece piece;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // After a plain stop the loop goes on until the queue is empty; with drop_ set it
            // leaves the rest unwritten.
            if (drop_ || !error_.empty() || queue_.empty()) return;
            piece = std::move(queue_.front());
            queue_.pop_front();
        }
        std::string error;
        if (!piece.bytes.empty()) {
            if (auto written = store::write_all(file_.get(), piece.bytes.data(), piece.bytes.size()); !written) {
                error = written.error().message;
            }
            wipe(piece.bytes);
        } else if (int failed = sync_(file_.get()); failed != 0) {
            error = error_text(failed);
        }

        std::lock_guard lock(mutex_);
        if (!piece.bytes.empty()) {
            // Counted off even when the write failed.
            waiting_bytes_ -= piece.bytes.size();
            spare_.push_back(std::move(piece.bytes));
            room_.notify_all();
        } else if (error.empty()) {
            flushed_.push_back(piece.mark);
            signal();
        }
        if (!error.empty()) {
            // Wakes an append blocked for room, which then returns false.
            error_ = std::move(error);
            room_.notify_all();
            signal();
            return;
        }
    }
}

void IncomingWriter::signal() {
    if (wake_fd_ < 0) return;
    // An eventfd adds up its signals, so one wake-up can stand for several marks; take_flushed
    // hands over all of them.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void IncomingWriter::stop(bool drop_queued) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        drop_ = drop_ || drop_queued;
    }
    queued_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Pieces remain here after a drop or an error; the spare buffers were wiped when written.
    for (auto& piece : queue_) wipe(piece.bytes);
    queue_.clear();
    spare_.clear();
}

std::expected<store::UniqueFd, std::string> IncomingWriter::finish(bool whole) {
    stop(false);
    // Read without the lock, as the thread has been joined.
    if (!error_.empty()) return std::unexpected(error_);
    if (int failed = whole ? (::fsync(file_.get()) == 0 ? 0 : errno) : sync_(file_.get()); failed != 0) {
        return std::unexpected(error_text(failed));
    }
    return std::move(file_);
}

void IncomingWriter::abandon() {
    stop(true);
    file_ = store::UniqueFd();
}

}  // namespace transfer
