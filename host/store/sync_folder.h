// Read-only access for the page to the folders the user chose: the remembered set and its file
// sync-folders.json, the token that names a folder, and confined listing, reading and copying.
// The host never writes into a sync folder.
//
// Threads and locks:
// - Every function here blocks on the disk: run them on the command workers, never on the main
//   thread; several may run at once. None waits for the main thread.
// - SyncFolderState is held only while the remembered set is created and loaded on first use.
// - The set's own lock is held while a token is looked up, and while sync_folder_pick and
//   sync_folder_forget change the set and rewrite sync-folders.json. Listing, reading and copying
//   run without any lock, so a folder can be forgotten while a read inside it is under way.
// - The two are never held together, and neither together with DbState or PickedFile. Copies
//   write into the staging folder without a lock, like the import_stage_ commands.
// - An exception leaving a command (only std::bad_alloc can) poisons the lock it held; every
//   later command that needs that lock then fails with "failed".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/guarded.h"
#include "store/db_commands.h"
#include "store/json_text.h"
#include "store/staged_files.h"

namespace store {

enum class FolderErrorKind { NoAccess, BadPath, Failed };

// What a sync folder command fails with. The page receives code() alone, as a bare JSON string.
struct FolderError {
    FolderErrorKind kind;
    std::string text;  // why a Failed failed; stays on the host

    static FolderError no_access();
    static FolderError bad_path();
    static FolderError failed(std::string text);
    // A file-system failure: its description and number. A permission error too.
    static FolderError from_errno(int error_number);

    // "no_access", "bad_path" or "failed"
    std::string_view code() const;
};

// A folder as the page names it after picking.
struct FolderRef {
    std::string token;  // the canonical path as text, invalid UTF-8 replaced by U+FFFD
    std::string name;   // its last component; empty for the root directory

    // {"token", "name"}
    nlohmann::ordered_json to_json() const;
};

// One entry of a listing; the page receives it as {"name", "isDirectory", "size", "downloaded"}.
struct FolderEntry {
    std::string name;
    bool is_directory = false;
    std::uint64_t size = 0;
    bool downloaded = true;
};

enum class FolderStatus { Ok, Missing, NoAccess };

// {"status": "ok" | "missing" | "no_access"}
nlohmann::ordered_json to_json(FolderStatus status);

// An entry of a remembered folder, as resolve hands it on: the folder, and the path below it as
// plain names joined by single "/" (empty for the folder itself). Whatever is opened through it
// is opened beneath the folder, so it cannot lead out even if the folder changes meanwhile.
struct FolderPath {
    std::filesystem::path root;
    std::string relative;
};

// Larger files are not read whole; they are copied out instead.
inline constexpr std::uint64_t kFolderReadLimit = std::uint64_t{64} << 20;

// A piece of a file: `length` bytes from `offset` on.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Paths ordered component by component, each as bytes, so "/a/b" sorts before "/a-b".
struct ComponentOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

// The remembered folders of the process, each an absolute canonical path.
class SyncFolders {
public:
    using FolderSet = std::set<std::string, ComponentOrder>;

    SyncFolders(std::filesystem::path file, const std::vector<std::string>& folders);
    // From `file`; one that is missing, unreadable or not a JSON array of strings is an empty set.
    static std::shared_ptr<SyncFolders> load(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // The remembered folder the token names (compared component by component), or NoAccess.
    std::expected<std::filesystem::path, FolderError> root(std::string_view token);
    // BadPath for a path that starts with "/" or a "." component or has a ".." component.
    std::expected<FolderPath, FolderError> resolve(std::string_view token, std::string_view relative);
    // Ok when the folder is (after following links) a directory now.
    FolderStatus check(std::string_view token);

    std::expected<std::vector<FolderEntry>, FolderError> list(std::string_view token, std::string_view relative);
    // `list` as the JSON text of its entries.
    std::expected<JsonText, FolderError> list_json(std::string_view token, std::string_view relative);
    std::expected<std::optional<std::string>, FolderError> read(std::string_view token, std::string_view relative);
    // `read` without the base64: the bytes themselves.
    std::expected<std::optional<std::vector<std::uint8_t>>, FolderError> read_bytes(std::string_view token,
                                                                                   std::string_view relative);
    // `read_bytes` of one range only (see read_folder_range).
    std::expected<std::optional<std::vector<std::uint8_t>>, FolderError> read_range(std::string_view token,
                                                                                   std::string_view relative,
                                                                                   const ByteRange& range);
    // The SHA-256 in hexadecimal of what `read` would give, or none where it gives none.
    std::expected<std::optional<std::string>, FolderError> digest(std::string_view token, std::string_view relative);
    std::expected<std::optional<std::string>, FolderError> copy_out(std::string_view token, std::string_view relative,
                                                                    const StagedFiles& staging, std::string_view name);

    // Canonicalizes `folder`, adds it and saves. A failed save keeps it remembered in memory.
    std::expected<FolderRef, FolderError> remember(const std::filesystem::path& folder);
    // Removes the folder the token names and saves; a token not remembered changes nothing.
    std::expected<void, FolderError> forget(std::string_view token);

private:
    std::expected<void, FolderError> save(const FolderSet& folders) const;

    std::filesystem::path file_;
    framework::Guarded<FolderSet> folders_;
};

// The steps after resolve, open beneath the folder; a link that leads out is BadPath.
// The entries of a folder in the order it yields them; one that cannot be opened lists as empty.
std::expected<std::vector<FolderEntry>, FolderError> list_folder(const FolderPath& at);
// `list_folder` as a JSON array of FolderEntry, written entry by entry.
std::expected<JsonText, FolderError> list_folder_json(const FolderPath& at);
// A regular file of at most kFolderReadLimit bytes as standard base64; none for anything else.
// One that grows past the limit while it is read gives its first kFolderReadLimit bytes.
std::expected<std::optional<std::string>, FolderError> read_folder_file(const FolderPath& at);
// `read_folder_file` as the bytes themselves.
std::expected<std::optional<std::vector<std::uint8_t>>, FolderError> read_folder_bytes(const FolderPath& at);
// The bytes of `read_folder_bytes` from `range.offset` on, at most `range.length` of them (fewer at
// the end, none past it), and none where that gives none: a page takes a large file in pieces.
std::expected<std::optional<std::vector<std::uint8_t>>, FolderError> read_folder_range(const FolderPath& at,
                                                                                      const ByteRange& range);
// An open file read from where it stands to its end, but never more than `limit` bytes, whatever
// it grew to since its size `size_seen` was taken.
std::expected<std::vector<std::uint8_t>, FolderError> read_capped(int fd, std::uint64_t size_seen, std::uint64_t limit);
// Copies a regular file into the staged file `name` in 1 MiB pieces and gives its SHA-256 in
// hexadecimal; none, with nothing staged, when it cannot be opened or is not a regular file.
std::expected<std::optional<std::string>, FolderError> copy_folder_file(const FolderPath& at, const StagedFiles& staging,
                                                                        std::string_view name);

// Empty at start-up; filled with the one SyncFolders of the process by its first command.
struct SyncFolderState : framework::Guarded<std::shared_ptr<SyncFolders>> {};

// The shared set, loaded from the data directory's sync-folders.json on first use.
std::expected<std::shared_ptr<SyncFolders>, FolderError> sync_folders(SyncFolderState& state, const StoreEnv& env);

// The command bodies, ready for the dispatcher: arguments already read from the request ("token",
// "path", "name"), results as the JSON the page receives. A failure goes to the page as the bare
// string error.code(); error.text is for the host's eyes only.
using FolderResult = std::expected<nlohmann::ordered_json, FolderError>;

// FolderRef, or null. `chosen` is the folder dialog's answer: none when it was cancelled or the
// answer is not a local path. The dialog (modal, no title, no starting folder) is the caller's.
FolderResult sync_folder_pick(SyncFolderState& state, const StoreEnv& env, const std::optional<std::filesystem::path>& chosen);
// {"status": ...}
FolderResult sync_folder_check(SyncFolderState& state, const StoreEnv& env, std::string_view token);
// An array of FolderEntry as JSON text; "path" empty for the folder itself. A folder can hold very
// many entries, so the text is written as they are read, with no document built first.
using FolderTextResult = std::expected<JsonText, FolderError>;
FolderTextResult sync_folder_list(SyncFolderState& state, const StoreEnv& env, std::string_view token, std::string_view path);
// The file's bytes as standard base64, or null.
// With a range, the base64 of that piece of the file only (see read_folder_range).
FolderResult sync_folder_read(SyncFolderState& state, const StoreEnv& env, std::string_view token, std::string_view path,
                              std::optional<ByteRange> range = std::nullopt);
// `sync_folder_read` for a page that takes the bytes raw: the file's bytes, or none where the other
// answers null. A journal can hold a whole vault, and base64 in JSON costs a third more to carry
// and a decode on each side.
using FolderBytesResult = std::expected<std::optional<std::vector<std::uint8_t>>, FolderError>;
FolderBytesResult sync_folder_read_bytes(SyncFolderState& state, const StoreEnv& env, std::string_view token,
                                         std::string_view path, std::optional<ByteRange> range = std::nullopt);
// 64 lower-case hexadecimal digits, the SHA-256 of the bytes a read gives, or null where it gives
// none: the page tells by it whether a file it opened before still holds the same bytes.
FolderResult sync_folder_digest(SyncFolderState& state, const StoreEnv& env, std::string_view token, std::string_view path);
// 64 lower-case hexadecimal digits, or null; the copy lands in the staging folder as `name`.
FolderResult sync_folder_copy_out(SyncFolderState& state, const StoreEnv& env, std::string_view token, std::string_view path,
                                  std::string_view name);
// null
FolderResult sync_folder_forget(SyncFolderState& state, const StoreEnv& env, std::string_view token);

}  // namespace store
