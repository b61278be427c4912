// The incoming file's writer: the bytes land in the order they were handed over, a mark is reported
// only after a flush that covers every byte before it, and a failed write or flush stops it.
#include "transfer/incoming_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using transfer::IncomingWriter;

class IncomingWriterTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = fs::path(testing::TempDir()) / ("incoming-" + std::to_string(::getpid()) + "-" +
                                                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Nonblocking, so a read with no signal waiting returns at once instead of hanging the
        // test.
        wake_ = store::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        ASSERT_TRUE(wake_);
    }
    void TearDown() override { fs::remove(path_); }

    // Starts from an empty file and appends every write. The descriptor is handed to the writer,
    // so the tests read the result back through the path.
    store::UniqueFd open_file() const {
        return store::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    }

    // Waits (bounded, so a fault fails rather than hangs) until the writer signals.
    bool signalled() const {
        pollfd watched{wake_.get(), POLLIN, 0};
        if (::poll(&watched, 1, 10'000) != 1) return false;
        // Reading an eventfd returns its count and sets it back to zero, so several signals can
        // arrive as one. A caller has to take every mark that is ready, not one per signal.
        std::uint64_t count = 0;
        return ::read(wake_.get(), &count, sizeof count) == sizeof count;
    }

    std::string contents() const {
        std::ifstream file(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    fs::path path_;
    // The writer gets only the raw descriptor, so this must outlive it. The writers are local to
    // the test bodies and are gone before the fixture is.
    store::UniqueFd wake_;
};

// A view into text, not a copy. A temporary string passed here lives only until the end of the
// append call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST_F(IncomingWriterTest, BytesInOrderAndEachMarkFlushedAfterTheBytesBeforeIt) {
    // The file's size at each flush: every byte appended before the mark must already be written.
    std::vector<std::uint64_t> sizes_at_flush;
    auto writer = std::make_unique<IncomingWriter>(open_file(), wake_.get(), 1 << 20, [&sizes_at_flush](int fd) {
        struct stat info {};
        ::fstat(fd, &info);
        sizes_at_flush.push_back(static_cast<std::uint64_t>(info.st_size));
        return 0;
    });
    std::string expected;
    std::vector<std::uint64_t> marks;
    // Every seventh piece has 65'518 bytes and the rest vary: piece 1 has 1 + 37 = 38 bytes, all
    // 'b'. The changing letter makes swapped pieces visible in the final comparison.
    for (int i = 0; i < 300; ++i) {
        // Pieces of many sizes, the largest a whole DATA body.
        const std::string piece(static_cast<std::size_t>(i % 7 == 0 ? 65'518 : 1 + i * 37 % 4000), static_cast<char>('a' + i % 26));
        ASSERT_TRUE(writer->append(bytes_of(piece)));
        expected += piece;
        if (i % 50 == 49) {
            // A mark is an offset from the start of the file, not a count since the last mark.
            // Pieces 49, 99 and so on to 299 set six of them.
            writer->flush_at(expected.size());
            marks.push_back(expected.size());
        }
    }
    std::vector<std::uint64_t> flushed;
    // Fewer signals than marks are normal, so this counts the marks received.
    while (flushed.size() < marks.size() && signalled()) {
        for (auto mark : writer->take_flushed()) flushed.push_back(mark);
    }
    EXPECT_EQ(flushed, marks);
    // Equality asks for more than enough bytes: nothing queued behind a mark may be written before
    // its flush has run.
    EXPECT_EQ(sizes_at_flush, marks);
    auto file = writer->finish(true);
    ASSERT_TRUE(file) << file.error();
    EXPECT_FALSE(writer->failed());
    EXPECT_EQ(contents(), expected);
}

TEST_F(IncomingWriterTest, AMarkIsReportedOnlyOnceItsFlushReturned) {
    std::promise<void> entered, release;
    // A shared_future can be copied into the callback, whereas a plain future can only be moved.
    auto released = release.get_future().share();
    IncomingWriter writer(open_file(), wake_.get(), 1 << 20, [&entered, released](int) {
        entered.set_value();
        released.wait();
        return 0;
    });
    ASSERT_TRUE(writer.append(bytes_of("held")));
    writer.flush_at(4);
    // From here the writer is known to be inside the flush, so the checks below can't pass merely
    // because it hasn't started.
    entered.get_future().wait();
    EXPECT_TRUE(writer.take_flushed().empty()) << "reported while still flushing";
    pollfd watched{wake_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, 0), 0) << "signalled while still flushing";

    release.set_value();
    ASSERT_TRUE(signalled());
    EXPECT_EQ(writer.take_flushed(), std::vector<std::uint64_t>{4});
}

TEST_F(IncomingWriterTest, AFailedWriteOrFlushStopsTheWriter) {
    struct Case {
        const char* what;
        bool full_device;   // writes fail: no space left
        int flush_error;    // flushes fail with this
    };
    // Each row breaks one step only. /dev/full opens normally and refuses each write with "no
    // space left", while its flush would succeed; the second row writes to a real file and fails
    // in the flush.
    const Case cases[] = {
        {"a write fails", true, 0},
        {"a flush fails", false, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store::UniqueFd file = c.full_device ? store::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)) : open_file();
        ASSERT_TRUE(file);
        IncomingWriter writer(std::move(file), wake_.get(), 1 << 20, [&c](int) { return c.flush_error; });
        ASSERT_TRUE(writer.append(bytes_of("some bytes")));
        // "some bytes" is 10 bytes long, so the mark covers all of them.
        writer.flush_at(10);
        // A failure has to signal as well, or whoever waits for the mark would never wake to see
        // it.
        ASSERT_TRUE(signalled());
        EXPECT_TRUE(writer.failed());
        EXPECT_TRUE(writer.take_flushed().empty()) << "a mark whose bytes are not on the disk";
        EXPECT_FALSE(writer.append(bytes_of("more"))) << "nothing is taken after a failure";
        // The error is kept until the end, so finish still gives a reason for a failure that
        // happened earlier.
        auto finished = writer.finish(false);
        ASSERT_FALSE(finished);
        EXPECT_FALSE(finished.error().empty());
    }
}

TEST_F(IncomingWriterTest, FinishWritesWhatIsStillQueued) {
    std::promise<void> release;
    auto released = release.get_future().share();
    IncomingWriter writer(open_file(), wake_.get(), 1 << 20, [released](int) {
        released.wait();
        return 0;
    });
    writer.flush_at(0);  // holds the writer up while more is queued behind the mark
    const std::string tail(200'000, 't');
    ASSERT_TRUE(writer.append(bytes_of(tail)));
    // The release must come before finish. The writer is held in the flush for mark 0, and finish
    // can't complete until the 200'000 bytes queued behind it are written.
    release.set_value();
    auto file = writer.finish(true);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(contents(), tail);
}
