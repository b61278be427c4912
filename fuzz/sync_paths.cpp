// The paths and names the page gives the sync-folder and staging commands: a token, a path below
// the folder and a staged name, one a line. Whatever they say, nothing outside the remembered
// folder is ever opened, listed or read, only plain staged names are accepted, and the real
// listing, reading and copying run on whatever the path reaches inside a small fixture folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "store/open_beneath.h"
#include "store/staged_files.h"
#include "store/sync_folder.h"

namespace {

namespace fs = std::filesystem;

void require(bool holds) {
    if (!holds) std::abort();
}

struct Fixture {
    fs::path base;
    fs::path folder;
    std::set<std::pair<dev_t, ino_t>> inside;  // every file and folder the folder holds, itself too
};

void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// folder/ with files, folders, links that stay inside and links that lead out; outside/ beside it.
Fixture make_fixture() {
    char pattern[] = "/tmp/bd-fuzz-paths-XXXXXX";
    require(::mkdtemp(pattern) != nullptr);
    Fixture fixture{pattern, fs::path(pattern) / "folder", {}};
    const fs::path outside = fixture.base / "outside";
    fs::create_directories(outside / "deep");
    write(outside / "secret", "outside the folder");
    fs::create_directories(fixture.folder / "sub/deeper");
    write(fixture.folder / "a.txt", "hello");
    write(fixture.folder / "sub/b.txt", std::string(3000, 'b'));
    write(fixture.folder / "sub/deeper/c.txt", "c");
    write(fixture.folder / ".photo.jpg.icloud", "");
    require(::mkfifo((fixture.folder / "fifo").c_str(), 0600) == 0);
    fs::create_symlink("sub", fixture.folder / "in");
    fs::create_symlink("sub/deeper/../b.txt", fixture.folder / "in-file");
    fs::create_symlink("../outside", fixture.folder / "out");
    fs::create_symlink("../../outside/secret", fixture.folder / "sub/out-file");
    fs::create_symlink(outside, fixture.folder / "absolute");
    fs::create_symlink("..", fixture.folder / "up");
    fs::create_symlink("loop", fixture.folder / "loop");
    fs::create_symlink("/proc/self/root", fixture.folder / "magic");
    fs::create_directories(fixture.base / "staging");

    for (const auto& entry : fs::recursive_directory_iterator(fixture.folder)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) fixture.inside.insert({info.st_dev, info.st_ino});
    }
    struct stat self {};
    require(::stat(fixture.folder.c_str(), &self) == 0);
    fixture.inside.insert({self.st_dev, self.st_ino});
    return fixture;
}

const Fixture& fixture() {
    static const Fixture made = [] {
        Fixture fresh = make_fixture();
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fixture().base, ignored);
        });
        return fresh;
    }();
    return made;
}

// Whatever an open beneath the folder gave must be inside it.
void require_inside(const std::expected<store::UniqueFd, int>& opened) {
    if (!opened) return;
    struct stat info {};
    require(::fstat(opened->get(), &info) == 0);
    require(fixture().inside.contains({info.st_dev, info.st_ino}));
}

bool leaves_plainly(std::string_view relative) {
    if (relative.starts_with('/')) return true;
    if (relative.substr(0, relative.find('/')) == ".") return true;
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t slash = relative.find('/', start);
        std::string_view name = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (name == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixture& at = fixture();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto line = [&input]() {
        std::size_t end = input.find('\n');
        std::string_view taken = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        return taken;
    };
    const std::string_view token_line = line();
    const std::string_view relative = line();
    const std::string_view name = line();

    // A token is the folder's path in any spelling that names it, or anything else at all.
    const std::string token =
        token_line.starts_with('=') ? at.folder.string() + std::string(token_line.substr(1)) : std::string(token_line);

    if (store::valid_staged_name(name)) {
        require(name.size() >= 5 && name.size() <= 84 && name.ends_with(".enc"));
        require(name.find_first_of("/.\\ \0", 0, 5) == name.size() - 4);
    }

    store::SyncFolders folders(at.base / "sync-folders.json", {at.folder.string()});
    auto resolved = folders.resolve(token, relative);
    if (resolved) {
        require(!leaves_plainly(relative));
        require(resolved->root == at.folder);
        store::UniqueFd root(::open(at.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        require_inside(store::open_beneath(root.get(), resolved->relative, O_PATH));
        require_inside(store::open_beneath_walk(root.get(), resolved->relative, O_PATH));
        require_inside(store::open_beneath(root.get(), resolved->relative, O_RDONLY | O_NONBLOCK));

        (void)store::list_folder(*resolved);
        auto read = store::read_folder_file(*resolved);
        if (read && *read) require((*read)->size() <= 4 * 1024);
        if (store::valid_staged_name(name)) {
            const store::StagedFiles staging(at.base / "staging");
            auto copied = store::copy_folder_file(*resolved, staging, name);
            if (copied && *copied) require((*copied)->size() == 64);
            (void)staging.remove(name);
        }
    } else if (token_line == "=") {
        // The folder itself: only the path can be what is refused.
        require(resolved.error().kind == store::FolderErrorKind::BadPath);
    }
    return 0;
}
