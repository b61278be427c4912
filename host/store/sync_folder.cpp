/*
 * Keeps a saved set of folder paths and lists, reads, hashes and copies files below them. A token
 * is looked up in the set under its lock and the relative path is vetted, which gives a
 * FolderPath; the free functions then open that path afresh without holding the lock. A folder
 * added or taken out is written to disk before the call returns. The functions at the end fetch
 * one shared SyncFolders, loaded on first use, and shape its answers for the page. A file that is
 * absent or not regular is an empty optional, not an error.
 */
#include "store/sync_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/encoding.h"
#include "store/file_ops.h"
#include "store/json_text.h"
#include "store/open_beneath.h"

namespace store {
namespace {

using ordered_json = nlohmann::ordered_json;

// Serves both as the piece size of a copy and as the step by which read_capped grows its buffer.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;
constexpr std::string_view kPlaceholderEnding = ".icloud";
// The two texts tell apart the lock around the shared SyncFolders pointer and the lock around the
// set inside it.
constexpr std::string_view kHolderPoisoned = "The sync folder holder was poisoned";
constexpr std::string_view kSetPoisoned = "The sync folder list lock was poisoned";

std::unexpected<FolderError> fail(FolderError error) { return std::unexpected(std::move(error)); }
// errno is read at the call, before the descriptors of the returning function are closed and can
// change it.
std::unexpected<FolderError> fail_errno(int error_number = errno) { return fail(FolderError::from_errno(error_number)); }

// A path split into its names, as path syntax reads it: repeated and trailing separators and
// "." components say nothing and are dropped, ".." stays a name.
struct Components {
    bool absolute = false;
    // Views into the parsed path, valid only as long as its characters live.
    std::vector<std::string_view> names;
};

Components components_of(std::string_view path) {
    Components parts;
    parts.absolute = path.starts_with('/');
    while (!path.empty()) {
        // "/a//./b/" is cut into "", "a", "", "." and "b", of which "a" and "b" stay. Without a
        // further slash, substr takes the rest of the text.
        std::size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        if (!name.empty() && name != ".") parts.names.push_back(name);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// One spelling per path, so that equal components mean equal strings.
std::string normalized(std::string_view path) {
    // "/a//b/" and "/a/./b" both become "/a/b", and "/" stays "/". A ".." is kept, since dropping
    // it together with the name before it could mean another folder when that name is a link.
    Components parts = components_of(path);
    std::string out = parts.absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.names.size(); ++i) {
        if (i > 0) out += '/';
        out += parts.names[i];
    }
    return out;
}

std::string as_text(std::string_view bytes) {
    std::string text;
    append_utf8_lossy(text, bytes);
    return text;
}

// The page's path below the folder as plain names joined by "/"; an absolute path, a leading "."
// and any ".." are refused before anything is opened.
std::expected<std::string, FolderError> plain_relative(std::string_view relative) {
    if (relative.starts_with('/')) return fail(FolderError::bad_path());
    // Looked at in the raw text, because components_of drops "." without a trace: "./a" is
    // refused, while "a/./b" becomes "a/b".
    std::string_view first = relative.substr(0, relative.find('/'));
    if (first == ".") return fail(FolderError::bad_path());
    Components parts = components_of(relative);
    std::string joined;
    for (std::string_view name : parts.names) {
        // Refused even where the path would stay inside, as in "a/../b".
        if (name == "..") return fail(FolderError::bad_path());
        if (!joined.empty()) joined += '/';
        joined += name;
    }
    // An empty path gives an empty string, which stands for the folder itself.
    return joined;
}

// Closing the stream also closes the descriptor it was made from.
struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

UniqueFd open_root(const std::filesystem::path& root) {
    // O_PATH gives a starting point for opens beneath it and needs no read permission on the
    // folder. Links in the root's own path are followed.
    return UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A regular file of the folder, open for reading. None when there is no such file; an open that
// fails after the file was found is an error only when `open_failure_is_error`.
std::expected<std::optional<UniqueFd>, FolderError> open_regular(const FolderPath& at, bool open_failure_is_error,
                                                                 struct stat& info) {
    UniqueFd root = open_root(at.root);
    // A folder that cannot be opened is treated like one without the file.
    if (!root) return std::optional<UniqueFd>();
    // Looked at through an O_PATH descriptor first, so a FIFO or a device is never opened for reading.
    auto probe = open_beneath(root.get(), at.relative, O_PATH);
    if (!probe) {
        // EXDEV is taken to mean that the path leads out of the root, so it is a bad path; any
        // other failure here counts as no such file.
        if (probe.error() == EXDEV) return fail(FolderError::bad_path());
        return std::optional<UniqueFd>();
    }
    if (::fstat(probe->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::optional<UniqueFd>();

    // Non-blocking: should a FIFO have been swapped in since the look, the open must not wait.
    auto file = open_beneath(root.get(), at.relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        if (file.error() == EXDEV) return fail(FolderError::bad_path());
        // A file that exists but may not be read, for example. The read functions ask for the
        // error; copy_folder_file takes it as absent.
        if (open_failure_is_error) return fail_errno(file.error());
        return std::optional<UniqueFd>();
    }
    // What counts is what was opened.
    if (::fstat(file->get(), &info) != 0) return fail_errno();
    // From here on `info` describes the opened descriptor, and callers take the file's size from
    // it.
    if (!S_ISREG(info.st_mode)) return std::optional<UniqueFd>();
    return std::optional<UniqueFd>(std::move(*file));
}

// Reads into `buffer` up to its size; how many bytes came before the end of the file.
std::expected<std::size_t, FolderError> read_up_to(int fd, std::uint8_t* buffer, std::size_t size) {
    // read may return less than asked before the file ends, so it is repeated until the buffer is
    // full. A count below `size` therefore means the end was reached, which read_capped and
    // copy_folder_file rely on to stop.
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::read(fd, buffer + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// Any failure gives an empty string. That does not parse as JSON, so load() then starts with an
// empty set.
std::string read_small_file(const std::filesystem::path& path) {
    // Non-blocking and checked, so a FIFO in its place cannot hang the first command.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    std::string text;
    char piece[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        if (got == 0) return text;
        text.append(piece, static_cast<std::size_t>(got));
    }
}

}  // namespace

FolderError FolderError::no_access() { return {FolderErrorKind::NoAccess, {}}; }
FolderError FolderError::bad_path() { return {FolderErrorKind::BadPath, {}}; }
FolderError FolderError::failed(std::string text) { return {FolderErrorKind::Failed, std::move(text)}; }

FolderError FolderError::from_errno(int error_number) {
    char buffer[256];
    // This form of strerror_r returns the text and may leave the buffer unused, so only the
    // returned pointer counts.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    // Error number 2 gives "No such file or directory (os error 2)".
    return failed(std::string(text) + " (os error " + std::to_string(error_number) + ")");
}

std::string_view FolderError::code() const {
    switch (kind) {
        case FolderErrorKind::NoAccess: return "no_access";
        case FolderErrorKind::BadPath: return "bad_path";
        // Leaves the switch for the return below, which also serves a value outside the
        // enumeration.
        case FolderErrorKind::Failed: break;
    }
    return "failed";
}

ordered_json FolderRef::to_json() const {
    ordered_json json = ordered_json::object();
    json["token"] = token;
    json["name"] = name;
    return json;
}

ordered_json to_json(FolderStatus status) {
    const char* text = status == FolderStatus::Ok ? "ok" : status == FolderStatus::Missing ? "missing" : "no_access";
    ordered_json json = ordered_json::object();
    json["status"] = text;
    return json;
}

// Orders by whole names, not by characters: "/a/b" comes before "/a-b", because "a" sorts before
// "a-b", although '-' is a smaller byte than '/'. A folder is thus followed directly by what lies
// below it. Absolute paths come before relative ones.
bool ComponentOrder::operator()(const std::string& a, const std::string& b) const {
    Components left = components_of(a), right = components_of(b);
    if (left.absolute != right.absolute) return left.absolute;
    // string_view compares bytes as unsigned values.
    return std::lexicographical_compare(left.names.begin(), left.names.end(), right.names.begin(), right.names.end());
}

SyncFolders::SyncFolders(std::filesystem::path file, const std::vector<std::string>& folders) : file_(std::move(file)) {
    auto held = folders_.lock();
    // Normalized here as the token is in root() and forget(), so an entry "/a/b/" in the file is
    // found by "/a/b". Two spellings of one path become one entry.
    for (const std::string& folder : folders) held->insert(normalized(folder));
}

std::shared_ptr<SyncFolders> SyncFolders::load(std::filesystem::path file) {
    std::vector<std::string> folders;
    // Text that does not parse gives a discarded value instead of an exception. It is no array, so
    // the list stays empty.
    auto json = nlohmann::json::parse(read_small_file(file), nullptr, /*allow_exceptions=*/false);
    if (json.is_array()) {
        for (const auto& element : json) {
            if (!element.is_string()) {
                // One element that is not a string discards the whole list, not just that element.
                folders.clear();
                break;
            }
            folders.push_back(element.get<std::string>());
        }
    }
    return std::make_shared<SyncFolders>(std::move(file), folders);
}

std::expected<std::filesystem::path, FolderError> SyncFolders::root(std::string_view token) {
    auto held = folders_.lock();
    if (held.poisoned()) return fail(FolderError::failed(std::string(kSetPoisoned)));
    // The token is a path, but it opens nothing unless the set holds it. Whole paths are compared,
    // so a subfolder of a remembered folder is not accepted as a token.
    auto found = held->find(normalized(token));
    // A relative entry (only a hand-edited file has one) would mean whatever the working folder holds.
    if (found == held->end() || !found->starts_with('/')) return fail(FolderError::no_access());
    // A copy, usable after the lock is gone. A read that has got this far goes on even if the
    // folder is forgotten meanwhile.
    return std::filesystem::path(*found);
}

std::expected<FolderPath, FolderError> SyncFolders::resolve(std::string_view token, std::string_view relative) {
    // The token is judged first: an unknown folder gives NoAccess even when the relative path is
    // bad too.
    auto folder = root(token);
    if (!folder) return fail(folder.error());
    auto plain = plain_relative(relative);
    if (!plain) return fail(plain.error());
    return FolderPath{std::move(*folder), std::move(*plain)};
}

FolderStatus SyncFolders::check(std::string_view token) {
    auto folder = root(token);
    // Every failure of root() shows as NoAccess, a poisoned lock included.
    if (!folder) return FolderStatus::NoAccess;
    struct stat info {};
    if (::stat(folder->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return FolderStatus::Ok;
    // The folder is remembered but cannot be reached as a directory right now; a stat that fails
    // for another reason, such as permissions, lands here too.
    return FolderStatus::Missing;
}

std::expected<std::vector<FolderEntry>, FolderError> SyncFolders::list(std::string_view token, std::string_view relative) {
    auto at = resolve(token, relative);
    if (!at) return fail(at.error());
    return list_folder(*at);
}

std::expected<JsonText, FolderError> SyncFolders::list_json(std::string_view token, std::string_view relative) {
    auto at = resolve(token, relative);
    if (!at) return fail(at.error());
    return list_folder_json(*at);
}

std::expected<std::optional<std::string>, FolderError> SyncFolders::read(std::string_view token, std::string_view relative) {
    auto at = resolve(token, relative);
    if (!at) return fail(at.error());
    return read_folder_file(*at);
}

std::expected<std::optional<std::vector<std::uint8_t>>, FolderError> SyncFolders::read_bytes(std::string_view token,
                                                                                            std::string_view relative) {
    auto at = resolve(token, relative);
    if (!at) return fail(at.error());
    return read_folder_bytes(*at);
}

std::expected<std::optional<std::vector<std::uint8_t>>, FolderError> SyncFolders::read_range(std::string_view token,
                                                                                            std::string_view relative,
                                                                                            const ByteRange& range) {
    auto at = resolve(token, relative);
    if (!at) return fail(at.error());
    return read_folder_range(*at, range);
}

std::expected<std::optional<std::string>, FolderError> SyncFolders::digest(std::string_view token, std::string_view relative) {
    // Takes the whole file into memory, so the read limit applies and a larger file has no digest
    // here. copy_out hashes piece by piece and has no such limit.
    auto bytes = read_bytes(token, relative);
    if (!bytes) return fail(bytes.error());
    // The test before is for failure, this one for absence. An empty file passes both and gets the
    // SHA-256 of no bytes.
    if (!*bytes) return std::optional<std::string>();
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, (*bytes)->data(), (*bytes)->size());
    return std::optional<std::string>(hex_lower(digest));
}

std::expected<std::optional<std::string>, FolderError> SyncFolders::copy_out(std::string_view token, std::string_view relative,
                                                                             const StagedFiles& staging, std::string_view name) {
    auto at = resolve(token, relative);
    if (!at) return fail(at.error());
    return copy_folder_file(*at, staging, name);
}

std::expected<FolderRef, FolderError> SyncFolders::remember(const std::filesystem::path& folder) {
    // realpath needs an existing path and resolves links, "." and "..", so one folder reached by
    // two routes gives one entry. It allocates the result with malloc, hence free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real) return fail_errno();
    std::string canonical = real.get();
    {
        auto held = folders_.lock();
        if (held.poisoned()) return fail(FolderError::failed(std::string(kSetPoisoned)));
        held->insert(canonical);
        // Saved while the lock is held, so that two changes reach the file in the order in which
        // they reached the set.
        if (auto saved = save(*held); !saved) return fail(saved.error());
    }
    std::string_view last = canonical;
    // In "/home/docs" the last slash is at 5, so 6 characters go and "docs" is left. For "/" the
    // name comes out empty.
    last.remove_prefix(last.rfind('/') + 1);
    // save() has refused paths that are not UTF-8 by now, so the token still spells the stored
    // entry and root() can find it again.
    return FolderRef{as_text(canonical), as_text(last)};
}

std::expected<void, FolderError> SyncFolders::forget(std::string_view token) {
    auto held = folders_.lock();
    if (held.poisoned()) return fail(FolderError::failed(std::string(kSetPoisoned)));
    // Forgetting an unknown folder succeeds and leaves the file untouched.
    if (held->erase(normalized(token)) == 0) return {};
    return save(*held);
}

// The caller holds the lock and passes the set it guards; taking the lock again in here would wait
// on itself.
std::expected<void, FolderError> SyncFolders::save(const FolderSet& folders) const {
    std::filesystem::path dir = file_.parent_path();
    if (auto made = make_private_dirs(dir); !made) return fail(FolderError::failed(made.error().message));
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& folder : folders) {
        // dump() throws on a string that is not UTF-8, so this is checked first. One such entry
        // stops the save before the file is touched.
        if (!is_utf8(folder)) return fail(FolderError::failed("A remembered folder's path is not valid UTF-8"));
        list.push_back(folder);
    }
    const std::string text = list.dump();

    // A new file renamed over the old one: a crash leaves either list whole, never a torn one.
    std::string temp = (dir / (file_.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the chosen letters over the X's in place, so `temp` is the real name
    // afterwards. The file lies in the target's own folder because rename cannot cross file
    // systems.
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (!fd) return fail_errno();
    auto written = write_all(fd.get(), text.data(), text.size());
    // Each step runs only if the one before it worked. The bytes are flushed before the rename;
    // otherwise a crash could leave the final name on an incomplete file.
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(DbError::from_errno(errno));
    if (written) written = fd.close();
    if (written && ::rename(temp.c_str(), file_.c_str()) != 0) written = std::unexpected(DbError::from_errno(errno));
    // Every failure up to and including the rename ends here: the temporary file goes and the old
    // list stays as it was.
    if (!written) {
        ::unlink(temp.c_str());
        return fail(FolderError::failed(written.error().message));
    }
    // The new name is an entry of the folder, so the folder is flushed as well to make the rename
    // outlast a power loss.
    if (auto flushed = fsync_path(dir, true); !flushed) return fail(FolderError::failed(flushed.error().message));
    return {};
}

namespace {

// Visits each entry of the folder as a listing shows it, in the order the folder yields them; a
// folder that cannot be opened has none.
template <class Visit>
std::expected<void, FolderError> for_each_entry(const FolderPath& at, Visit&& visit) {
    UniqueFd root = open_root(at.root);
    if (!root) return {};
    auto opened = open_beneath(root.get(), at.relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!opened) {
        // The one failure to open that is reported; the others look like an empty folder.
        if (opened.error() == EXDEV) return fail(FolderError::bad_path());
        return {};
    }
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(opened->get()));
    // fdopendir takes the descriptor over only when it succeeds. Until then `opened` still owns
    // and closes it, so releasing it earlier would leak it on this return, and not releasing it at
    // all would close it twice.
    if (!dir) return {};
    (void)opened->release();  // the stream owns it now

    // One object serves every entry and is overwritten on the next turn, so a visitor must copy
    // what it wants to keep.
    FolderEntry shown;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        struct stat info {};
        // A link is described itself, not its target, so a link to a folder is not shown as a
        // directory. An entry deleted since readdir returned it is left out.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        shown.name.clear();
        append_utf8_lossy(shown.name, raw);
        // A cloud drive's stand-in for a file it has not downloaded yet: ".<name>.icloud".
        if (shown.name.starts_with('.') && shown.name.size() >= 9 && shown.name.ends_with(kPlaceholderEnding)) {
            // ".a.icloud" has 9 characters, so 9 - 1 - 7 = 1 character from position 1 gives "a".
            // Shorter names fail the test above: "..icloud" would leave an empty name, and for
            // ".icloud" alone the subtraction would wrap.
            shown.name = shown.name.substr(1, shown.name.size() - 1 - kPlaceholderEnding.size());
            shown.is_directory = false;
            shown.size = 0;
            shown.downloaded = false;
        } else {
            shown.is_directory = S_ISDIR(info.st_mode);
            shown.size = static_cast<std::uint64_t>(info.st_size);
            shown.downloaded = true;
        }
        visit(shown);
    }
    return {};
}

}  // namespace

std::expected<std::vector<FolderEntry>, FolderError> list_folder(const FolderPath& at) {
    std::vector<FolderEntry> entries;
    auto listed = for_each_entry(at, [&entries](const FolderEntry& entry) { entries.push_back(entry); });
    if (!listed) return fail(listed.error());
    return entries;
}

std::expected<JsonText, FolderError> list_folder_json(const FolderPath& at) {
    // Written as the entries come: a folder of many entries would otherwise stand in memory as
    // entries, then as a document of them, then as its text.
    JsonText json{"["};
    auto listed = for_each_entry(at, [&json](const FolderEntry& entry) {
        std::string& out = json.text;
        // The text starts as "[", so a length above 1 means an entry came before and a comma is
        // due. An empty folder ends as "[]".
        if (out.size() > 1) out += ',';
        out += R"({"name":)";
        // The name is the only part that can hold quotes or control characters; the rest is fixed
        // text and digits. An entry reads
        // {"name":"a.txt","isDirectory":false,"size":12,"downloaded":true}.
        append_json_string(out, entry.name);
        out += entry.is_directory ? R"(,"isDirectory":true,"size":)" : R"(,"isDirectory":false,"size":)";
        out += std::to_string(entry.size);
        out += entry.downloaded ? R"(,"downloaded":true})" : R"(,"downloaded":false})";
    });
    if (!listed) return fail(listed.error());
    json.text += ']';
    return json;
}

// `size_seen` only sets the first buffer. The result is shorter if the file shrank and longer if
// it grew, but never longer than `limit`.
std::expected<std::vector<std::uint8_t>, FolderError> read_capped(int fd, std::uint64_t size_seen, std::uint64_t limit) {
    // One byte past the size seen tells, without a second buffer, whether the file grew since.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_seen < limit ? size_seen + 1 : limit));
    std::size_t filled = 0;
    for (;;) {
        auto got = read_up_to(fd, bytes.data() + filled, bytes.size() - filled);
        if (!got) return fail(got.error());
        filled += *got;
        // Room left over means the file ended; at the limit reading stops whether or not more
        // follows. With 100 bytes seen the buffer holds 101: reading 100 ends the loop, reading
        // 101 makes it grow by another piece.
        if (filled < bytes.size() || filled >= limit) break;
        // Full: the file grew since its size was taken, so read on in pieces up to the limit.
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() + kCopyPiece, limit)));
    }
    // Cuts off the spare byte and any other room that was not filled.
    bytes.resize(filled);
    return bytes;
}

std::expected<std::optional<std::vector<std::uint8_t>>, FolderError> read_folder_bytes(const FolderPath& at) {
    using Bytes = std::vector<std::uint8_t>;
    struct stat info {};
    auto opened = open_regular(at, /*open_failure_is_error=*/true, info);
    if (!opened) return fail(opened.error());
    if (!*opened) return std::optional<Bytes>();
    // A file over the limit gets the same answer as a missing one, before any memory is taken for
    // it. One of exactly the limit is still read.
    if (static_cast<std::uint64_t>(info.st_size) > kFolderReadLimit) return std::optional<Bytes>();
    auto bytes = read_capped((*opened)->get(), static_cast<std::uint64_t>(info.st_size), kFolderReadLimit);
    if (!bytes) return fail(bytes.error());
    return std::optional<Bytes>(std::move(*bytes));
}

std::expected<std::optional<std::vector<std::uint8_t>>, FolderError> read_folder_range(const FolderPath& at,
                                                                                      const ByteRange& range) {
    using Bytes = std::vector<std::uint8_t>;
    struct stat info {};
    auto opened = open_regular(at, /*open_failure_is_error=*/true, info);
    if (!opened) return fail(opened.error());
    if (!*opened) return std::optional<Bytes>();
    // The limit is held against the whole file, so even a short range of a larger file gives none.
    if (static_cast<std::uint64_t>(info.st_size) > kFolderReadLimit) return std::optional<Bytes>();
    // Never past the limit, whatever the file grew to since its size was taken.
    if (range.offset >= kFolderReadLimit) return std::optional<Bytes>(Bytes());
    // The offset is below the limit here, so the subtraction cannot wrap, and a huge length is cut
    // to what remains: were the limit 100, offset 90 with length 50 would give 10 bytes.
    Bytes bytes(static_cast<std::size_t>(std::min(range.length, kFolderReadLimit - range.offset)));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::pread((*opened)->get(), bytes.data() + filled, bytes.size() - filled,
                              static_cast<off_t>(range.offset + filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        // The range reaches past the end of the file: what was read so far is the answer.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // A range that starts at or past the end gives an empty vector, which is not the same as none.
    bytes.resize(filled);
    return std::optional<Bytes>(std::move(bytes));
}

std::expected<std::optional<std::string>, FolderError> read_folder_file(const FolderPath& at) {
    auto bytes = read_folder_bytes(at);
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return std::optional<std::string>();
    // A JSON string cannot carry arbitrary bytes, hence base64. An empty file gives an empty
    // string, a missing one gives none.
    return std::optional<std::string>(base64(**bytes));
}

std::expected<std::optional<std::string>, FolderError> copy_folder_file(const FolderPath& at, const StagedFiles& staging,
                                                                        std::string_view name) {
    struct stat info {};
    // The size in `info` is not used: the copy runs to the end of the file, whatever its length.
    auto opened = open_regular(at, /*open_failure_is_error=*/false, info);
    if (!opened) return fail(opened.error());
    if (!*opened) return std::optional<std::string>();

    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> piece(kCopyPiece);
    bool append = false;
    // A file of exactly 2 MiB takes three rounds, two full pieces and an empty one that ends the
    // loop. One of 2.5 MiB ends in its third round, on the short piece.
    for (;;) {
        auto got = read_up_to((*opened)->get(), piece.data(), piece.size());
        if (!got) return fail(got.error());
        // The first piece is written even when empty: it creates or empties the staged file.
        if (*got == 0 && append) break;
        // The hash and the staged file take the same bytes from the same buffer, so the digest
        // describes what was staged even if the source changes during the copy.
        crypto_hash_sha256_update(&state, piece.data(), *got);
        // The first call replaces the staged file and later ones add to it. A failure midway
        // leaves the pieces written so far; the next copy under the same name starts by emptying
        // them.
        auto written = staging.write(name, std::span(piece.data(), *got), append);
        if (!written) return fail(FolderError::failed(written.error().message));
        append = true;
        if (*got < piece.size()) break;
    }
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return std::optional<std::string>(hex_lower(digest));
}

std::expected<std::shared_ptr<SyncFolders>, FolderError> sync_folders(SyncFolderState& state, const StoreEnv& env) {
    // Held through the load, so that two first callers cannot each build a set of their own and
    // then save over one another.
    auto held = state.lock();
    if (held.poisoned()) return fail(FolderError::failed(std::string(kHolderPoisoned)));
    if (*held) return *held;
    auto dir = env.data_dir();
    // The holder stays empty on this failure, so the next call tries again.
    if (!dir) return fail(FolderError::failed(dir.error().message));
    *held = SyncFolders::load(*dir / "sync-folders.json");
    return *held;
}

namespace {

template <class Operation>
FolderResult with_folders(SyncFolderState& state, const StoreEnv& env, Operation&& operation) {
    // The local pointer keeps the object alive during the operation, while the holder's lock is
    // already released. A slow read therefore does not keep other commands from getting the
    // object.
    auto folders = sync_folders(state, env);
    if (!folders) return fail(folders.error());
    return std::forward<Operation>(operation)(**folders);
}

template <class T>
FolderResult optional_text(const std::expected<std::optional<T>, FolderError>& result) {
    if (!result) return fail(result.error());
    // A value becomes its JSON form and absence becomes null, so the page can tell a missing file
    // from a failure.
    return *result ? ordered_json(**result) : ordered_json(nullptr);
}

}  // namespace

FolderResult sync_folder_pick(SyncFolderState& state, const StoreEnv& env, const std::optional<std::filesystem::path>& chosen) {
    // Without an absolute path the answer is null, and the set is neither loaded nor changed.
    if (!chosen || !chosen->is_absolute()) return ordered_json(nullptr);
    return with_folders(state, env, [&](SyncFolders& folders) -> FolderResult {
        auto ref = folders.remember(*chosen);
        if (!ref) return fail(ref.error());
        return ref->to_json();
    });
}

FolderResult sync_folder_check(SyncFolderState& state, const StoreEnv& env, std::string_view token) {
    return with_folders(state, env, [&](SyncFolders& folders) -> FolderResult { return to_json(folders.check(token)); });
}

FolderTextResult sync_folder_list(SyncFolderState& state, const StoreEnv& env, std::string_view token, std::string_view path) {
    // Does not go through with_folders, whose result is a JSON document; the listing is finished
    // text and is passed on without being parsed.
    auto folders = sync_folders(state, env);
    if (!folders) return fail(folders.error());
    return (*folders)->list_json(token, path);
}

FolderResult sync_folder_read(SyncFolderState& state, const StoreEnv& env, std::string_view token, std::string_view path,
                              std::optional<ByteRange> range) {
    return with_folders(state, env, [&](SyncFolders& folders) -> FolderResult {
        // Both ways answer in base64, with null for a file that is absent or over the read limit.
        if (!range) return optional_text(folders.read(token, path));
        auto bytes = folders.read_range(token, path, *range);
        if (!bytes) return fail(bytes.error());
        return *bytes ? ordered_json(base64(**bytes)) : ordered_json(nullptr);
    });
}

FolderResult sync_folder_digest(SyncFolderState& state, const StoreEnv& env, std::string_view token, std::string_view path) {
    return with_folders(state, env, [&](SyncFolders& folders) { return optional_text(folders.digest(token, path)); });
}

FolderBytesResult sync_folder_read_bytes(SyncFolderState& state, const StoreEnv& env, std::string_view token,
                                         std::string_view path, std::optional<ByteRange> range) {
    auto folders = sync_folders(state, env);
    if (!folders) return fail(folders.error());
    // The raw bytes, without the base64 that sync_folder_read adds for JSON.
    return range ? (*folders)->read_range(token, path, *range) : (*folders)->read_bytes(token, path);
}

FolderResult sync_folder_copy_out(SyncFolderState& state, const StoreEnv& env, std::string_view token, std::string_view path,
                                  std::string_view name) {
    // Checked before anything is opened, so a bad name is reported as BadPath; refused later by
    // the staging write, it would come out as Failed.
    if (!valid_staged_name(name)) return fail(FolderError::bad_path());
    auto dir = env.data_dir();
    if (!dir) return fail(FolderError::failed(dir.error().message));
    const StagedFiles staging = StagedFiles::in_data_dir(*dir);
    return with_folders(state, env, [&](SyncFolders& folders) {
        return optional_text(folders.copy_out(token, path, staging, name));
    });
}

FolderResult sync_folder_forget(SyncFolderState& state, const StoreEnv& env, std::string_view token) {
    return with_folders(state, env, [&](SyncFolders& folders) -> FolderResult {
        auto forgotten = folders.forget(token);
        if (!forgotten) return fail(forgotten.error());
        // Null means done, whether or not the folder had been remembered.
        return ordered_json(nullptr);
    });
}

}  // namespace store
