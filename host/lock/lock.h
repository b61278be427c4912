// What every lock of the vault leaves behind: nothing of the unlocked page on screen or in memory,
// no secret on the clipboard, no transfer or link running, empty caches, no import half-done, and
// a fresh page. The host does all of it itself, so a lock holds also when the page is hung or gone.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/worker_pool.h"
#include "lock/cause.h"
#include "services/clipboard.h"
#include "store/db_commands.h"
#include "store/db_error.h"
#include "store/vault_db.h"
#include "transfer/link.h"
#include "transfer/receiver.h"

namespace framework {
class ViewCover;
}

namespace host {

// All that a lock reaches: the states it clears, the threads it orders its steps on, and the main
// window's page and cover, which its caller finds for it. One for the life of the process.
struct LockScope {
    ClipboardState& clipboard;
    transfer::TransferHolder& transfer;
    transfer::LinkHolder& link;
    store::DbState& db;
    LockCauseHolder& cause;
    const store::StoreEnv& store;
    framework::WorkerPool& workers;   // where a stage write of the ended page may still run
    framework::WorkerPool& database;  // the database commands, in order of arrival
    std::function<WebKitWebView*()> view;          // null when there is no main window
    std::function<framework::ViewCover*()> cover;  // null when there is no main window
    // Loads the start page afresh: in a view whose content process already runs, put in the
    // page's place, or else in the page's own view. Never a reload, which would bring back what the
    // view last held: perhaps the waiting view's empty document, or nothing at all.
    std::function<void()> load_fresh_page;
    // Keys and clicks on the page wait from now until the fresh page takes them.
    std::function<void()> hold_input;
};

// The cover over the main window's page, up from the start until the first page has drawn, in the
// colour the page published last time (or its background in the scheme the desktop prefers).
// Pack its widget in the view's place.
std::unique_ptr<framework::ViewCover> cover_page(LockScope& scope, WebKitWebView* view);

// Clipboard, phone transfer, raw link, cache; each step runs whatever the one before gave, and
// nothing is reported. The steps after the clipboard wait for its owner's answer, a few seconds at
// most; done runs after the last step. Main thread.
void lock_cleanup(LockScope& scope, std::function<void()> done = {});

// Empties the application's cache directory (only its "caches" folder when the data directory
// lies inside it).
std::expected<void, store::DbError> wipe_cache(LockScope& scope);

// Every lock, whatever asked for it (the menu, the tray, their shortcut, the session's lock, sleep,
// the page itself, the page's process ending). In this main-loop turn the view is covered and the
// page's content process ended, so nothing of the unlocked page stays on screen or in memory; then
// the clean-up, the cause kept for the next page (one of the five the unlock screen knows, else
// none), the end of an open import with its staged files, and a fresh page, which the cover hides
// until it has drawn. cleaned runs once the clean-up is done. Main thread.
void lock_now(LockScope& scope, const std::optional<std::string>& cause, std::function<void()> cleaned = {});

// lock_now from another thread; returns once the clean-up is done, or after a few seconds should
// the clipboard's owner not answer.
void lock_now_and_wait(LockScope& scope, const std::optional<std::string>& cause);

// The command with which the page asks for its fresh page after it locked: lock_now with its cause.
// Fails only when the calling view is gone, after the rest is done. Main thread.
std::expected<void, std::string> lock_fresh_page(LockScope& scope, WebKitWebView* view, const std::optional<std::string>& cause);

// The page's content process ended without being asked to (it crashed or was killed): a lock that
// nobody asked for, so the unlock screen names no cause. Main thread.
void page_process_ended(LockScope& scope);

}  // namespace host
