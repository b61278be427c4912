/*
 * Maps command names from the page to their bodies and decides where each body runs.
 * dispatch_command() finds the row in kCommands, then runs the body at once for Main rows or posts
 * it to the database or worker pool. A body owns its Call: it reads the arguments, returns at the
 * first refused one because the call is answered by then, and otherwise answers with what the
 * store, transfer, link or shell code gives back. Work that needs the main thread or may block for
 * long takes the Call along and answers from there.
 */
#include "table.h"

#include <charconv>

#include "app_handle.h"
#include "shell/chrome.h"
#include "framework/dialogs.h"
#include "framework/ipc_codec.h"
#include "framework/main_loop.h"
#include "services/links.h"
#include "lock/lock.h"
#include "services/printing.h"
#include "store/db_commands.h"
#include "store/picked_file.h"
#include "store/sync_folder.h"
#include "transfer/commands.h"
#include "commands/updates.h"

namespace host {
namespace {

// Success keeps the key order of the document as built; failure goes out as a DbError object.
void answer(Call& call, const store::CommandResult& result) {
    if (result) {
        call.ok_ordered(*result);
    } else {
        call.fail(result.error());
    }
}

// Taken as an rvalue so that the rows' text can move into the answer; it is JSON already and is
// not parsed again here.
void answer(Call& call, store::RowsResult&& result) {
    if (result) {
        call.ok_json_text(std::move(result->text));
    } else {
        call.fail(result.error());
    }
}

store::DbState& db(Call& call) { return call.app().states.db; }
const store::StoreEnv& env(Call& call) { return call.app().store; }

void db_open(Call call) { answer(call, store::db_open(db(call), env(call))); }

// db_first and db_all answer with the rows' JSON text, db_run with a document.
template <auto Run>
void db_query(Call call) {
    // A call with both keys wrong is refused for `sql` alone, as the body returns before it reads
    // `params`.
    auto sql = call.text("sql");
    if (!sql) return;
    auto params = call.values("params");
    if (!params) return;
    // The type that Run returns picks the overload of answer(): rows go out as text, a document is
    // written as JSON first.
    answer(call, Run(db(call), env(call), *sql, *params));
}

void db_run_batch(Call call) {
    auto writes = call.values("writes");
    if (!writes) return;
    answer(call, store::db_run_batch(db(call), env(call), *writes));
}

void db_exec(Call call) {
    auto sql = call.text("sql");
    if (!sql) return;
    answer(call, store::db_exec(db(call), env(call), *sql));
}

void db_transaction(Call call) {
    auto action = call.text("action");
    if (!action) return;
    answer(call, store::db_transaction(db(call), env(call), *action));
}

void db_close(Call call) { answer(call, store::db_close(db(call), env(call))); }

void db_import_begin(Call call) {
    auto snapshot_for = call.optional_text("snapshotFor");
    if (!snapshot_for) return;
    auto bytes = call.optional_u64("bytes");
    if (!bytes) return;
    auto fresh = call.optional_flag("fresh");
    if (!fresh) return;
    // The star takes off the outer optional only, so a missing snapshotFor goes on as an empty
    // one. With no arguments at all the store gets an empty snapshotFor, 0 bytes and a false
    // `fresh`.
    answer(call, store::db_import_begin(db(call), env(call), *snapshot_for, {bytes->value_or(0), *fresh}));
}

void db_import_commit(Call call) { answer(call, store::db_import_commit(db(call), env(call))); }
void db_import_abort(Call call) { answer(call, store::db_import_abort(db(call), env(call))); }

void import_stage_write(Call call) {
    // Copies the header's text and keeps an absent header apart from one sent with an empty value.
    auto optional_header = [&call](std::string_view name) -> std::optional<std::string> {
        auto value = call.header(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    // An empty byte body and a JSON payload both give an empty `body`; `raw` is what tells them
    // apart.
    const bool raw = call.has_bytes();
    auto body = call.take_bytes();
    answer(call, store::import_stage_write(env(call), {optional_header("bd-name"), optional_header("bd-append"), raw, body,
                                                       optional_header("bd-hash")}));
}

void import_stage_delete(Call call) {
    auto name = call.text("name");
    if (!name) return;
    answer(call, store::import_stage_delete(env(call), *name));
}

void import_stage_hash(Call call) {
    auto name = call.text("name");
    if (!name) return;
    answer(call, store::import_stage_hash(env(call), *name));
}

void cache_wipe(Call call) { answer(call, store::cache_wipe(env(call))); }

// The window holding the calling page, as the parent of a dialog; main thread.
framework::ParentFinder parent_of(Call& call) {
    // The finder keeps a reference to the call, so it may be used only while the body that made it
    // is still running.
    return [&call]() -> GtkWindow* {
        WebKitWebView* view = call.view();
        if (!view) return nullptr;
        // For a view outside any window GTK gives the topmost widget, hence the GTK_IS_WINDOW test
        // below. The toplevel comes without a reference of its own, so only the view is released.
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
        g_object_unref(view);
        return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    };
}

store::PickedFile& picked(Call& call) { return call.app().states.picked_file; }

void import_pick(Call call) {
    auto chosen = framework::choose_file(parent_of(call), "Choose the backup file", {"Bryndlemar backup", "bryndlemar"});
    // Choosing nothing is answered with null, not as a failure.
    if (!chosen) return call.ok(nullptr);
    // The file goes into the shared picked_file state, which import_picked, import_read,
    // import_forget and import_delete_picked use in later calls.
    auto registered = picked(call).register_file(*chosen);
    if (registered) {
        call.ok_ordered(registered->to_json());
    } else {
        call.fail(registered.error());
    }
}

void import_picked(Call call) {
    auto info = picked(call).info();
    if (info) {
        call.ok_ordered(info->to_json());
    } else {
        call.ok(nullptr);
    }
}

void import_read(Call call) {
    auto offset = call.u64("offset");
    if (!offset) return;
    // One piece is limited by its 32 bits to less than 4 GiB, while the 64-bit offset can reach
    // beyond that.
    auto length = call.u32("length");
    if (!length) return;
    auto bytes = picked(call).read(*offset, *length);
    if (bytes) {
        call.ok_bytes(std::move(*bytes));
    } else {
        call.fail(bytes.error());
    }
}

void import_forget(Call call) {
    picked(call).forget();
    call.ok(nullptr);
}

void import_delete_picked(Call call) {
    auto removed = picked(call).remove();
    if (removed) {
        call.ok(nullptr);
    } else {
        call.fail(removed.error());
    }
}

store::SyncFolderState& folders(Call& call) { return call.app().states.sync_folders; }

// Folder failures reach the page as their bare code; the system's text stays here.
void folder_answer(Call& call, const store::FolderResult& result) {
    if (result) {
        call.ok_ordered(*result);
    } else {
        call.fail_text(result.error().code());
    }
}

void sync_folder_pick(Call call) {
    auto chosen = framework::choose_folder(parent_of(call), "Choose the folder");
    // Unlike in import_pick, an empty choice is not answered here but passed on for the store to
    // judge.
    folder_answer(call, store::sync_folder_pick(folders(call), env(call), chosen));
}

void sync_folder_check(Call call) {
    auto token = call.text("token");
    if (!token) return;
    folder_answer(call, store::sync_folder_check(folders(call), env(call), *token));
}

template <store::FolderResult (*Run)(store::SyncFolderState&, const store::StoreEnv&, std::string_view,
                                     std::string_view)>
void sync_folder_at(Call call) {
    // Serves folder operations that need just a token and a path; the table row names the
    // operation, as it does for sync_folder_digest.
    auto token = call.text("token");
    if (!token) return;
    auto path = call.text("path");
    if (!path) return;
    folder_answer(call, Run(folders(call), env(call), *token, *path));
}

void sync_folder_list(Call call) {
    auto token = call.text("token");
    if (!token) return;
    auto path = call.text("path");
    if (!path) return;
    // The listing arrives as JSON text, so folder_answer(), which takes a document, does not fit.
    auto listed = store::sync_folder_list(folders(call), env(call), *token, *path);
    if (listed) {
        call.ok_json_text(std::move(listed->text));
    } else {
        call.fail_text(listed.error().code());
    }
}

// With an offset or a length, one piece of the file: a page takes a large journal in pieces, and
// the first piece of a small one in a message. Empty when the call was refused.
std::optional<std::optional<store::ByteRange>> byte_range(Call& call) {
    auto offset = call.optional_u64("offset");
    if (!offset) return std::nullopt;
    auto length = call.optional_u64("length");
    if (!length) return std::nullopt;
    // Presence counts, not the value: with neither key the range is empty, while offset 0 alone
    // gives {0, kFolderReadLimit} and length 100 alone gives {0, 100}. The outer optional is
    // engaged in all these cases, so the caller can tell them from a refusal.
    if (!*offset && !*length) return std::optional<store::ByteRange>();
    return std::optional<store::ByteRange>(store::ByteRange{offset->value_or(0), length->value_or(store::kFolderReadLimit)});
}

void sync_folder_read(Call call) {
    auto token = call.text("token");
    if (!token) return;
    auto path = call.text("path");
    if (!path) return;
    auto range = byte_range(call);
    if (!range) return;
    folder_answer(call, store::sync_folder_read(folders(call), env(call), *token, *path, *range));
}

void sync_folder_read_bytes(Call call) {
    auto token = call.text("token");
    if (!token) return;
    auto path = call.text("path");
    if (!path) return;
    auto range = byte_range(call);
    if (!range) return;
    auto read = store::sync_folder_read_bytes(folders(call), env(call), *token, *path, *range);
    // Three outcomes: the bare code of a failure, the bytes, or null when the read succeeded
    // without a value. The middle test asks whether there is a value and not how long it is, so
    // empty content still goes out as bytes.
    if (!read) {
        call.fail_text(read.error().code());
    } else if (*read) {
        call.ok_bytes(std::move(**read));
    } else {
        call.ok(nullptr);
    }
}

void sync_folder_copy_out(Call call) {
    auto token = call.text("token");
    if (!token) return;
    auto path = call.text("path");
    if (!path) return;
    auto name = call.text("name");
    if (!name) return;
    folder_answer(call, store::sync_folder_copy_out(folders(call), env(call), *token, *path, *name));
}

void sync_folder_forget(Call call) {
    auto token = call.text("token");
    if (!token) return;
    folder_answer(call, store::sync_folder_forget(folders(call), env(call), *token));
}

// The text is read on the worker, so a refused call never reaches the main thread. The call and
// the secret then move into the closure, and the page gets its answer once the write has run.
void clipboard_write_secret(Call call) {
    auto text = call.secret_text("text");
    if (!text) return;
    // GTK's clipboard lives on the main thread; the worker does not wait for it.
    framework::post_to_main([call = std::move(call), text = std::move(*text)]() mutable {
        auto written = call.app().states.clipboard.write(std::move(text));
        if (written) {
            call.ok(nullptr);
        } else {
            call.fail_text(written.error());
        }
    });
}

void clipboard_clear_if_ours(Call call) {
    framework::post_to_main([call = std::move(call)]() mutable {
        // A Call can be moved but not copied. The shared pointer lets the callback hold it and
        // keeps it alive until the result comes, even if that is after this closure has ended.
        auto shared = std::make_shared<Call>(std::move(call));
        shared->app().states.clipboard.clear_if_ours([shared](std::expected<bool, std::string> result) {
            if (result) {
                shared->ok(*result);
            } else {
                shared->fail_text(result.error());
            }
        });
    });
}

void open_saved_website(Call call) {
    auto url = call.text("url");
    if (!url) return;
    // Tested before anything is posted, so an address that openable() turns down never gets as far
    // as the browser.
    auto address = links::openable(*url);
    if (!address) return call.fail_text(links::kNotOpenable);
    // The closure gets a string of its own, because `url` may be gone by the time it runs.
    framework::post_to_main([call = std::move(call), address = std::string(*address)]() mutable {
        auto opened = links::open_in_browser(address);
        if (opened) {
            call.ok(nullptr);
        } else {
            call.fail_text(opened.error());
        }
    });
}

void print_page(Call call) {
    framework::post_to_main([call = std::move(call)]() mutable {
        WebKitWebView* view = call.view();
        if (auto ready = printable(view); !ready) {
            call.fail_text(ready.error());
        } else {
            // Answered before printing starts, so success tells the page that it can be printed,
            // not that it was.
            call.ok(nullptr);
            // Needs the host:: prefix; without it the name means this command body.
            host::print_page(view);
        }
        // Released last, as both the check and the printing use the view.
        if (view) g_object_unref(view);
    });
}

void lock_fresh_page(Call call) {
    auto cause = call.optional_text("cause");
    if (!cause) return;
    // view() may be called on the main thread only, which is why this command has an M row and
    // needs no post_to_main.
    WebKitWebView* view = call.view();
    // The host:: prefix picks the lock's function over this body of the same name.
    auto fresh = host::lock_fresh_page(call.app().lock, view, *cause);
    if (view) g_object_unref(view);
    if (fresh) {
        call.ok(nullptr);
    } else {
        call.fail_text(fresh.error());
    }
}

void lock_cause_take(Call call) {
    auto cause = call.app().states.lock_cause.take();
    call.ok(cause ? nlohmann::json(*cause) : nlohmann::json(nullptr));
}

// Transfer and link failures reach the page as their bare short code or text.
void text_answer(Call& call, const transfer::CommandResult& result) {
    if (result) {
        call.ok_ordered(*result);
    } else {
        call.fail_text(result.error());
    }
}

transfer::TransferHolder& transfers(Call& call) { return call.app().states.transfer; }

void transfer_start(Call call) {
    // The emitter can be called after this body has returned, so it captures the App and not the
    // Call, which ends here. The App therefore has to outlive the transfer session.
    App& app = call.app();
    transfer::TransferEnv env{
        .data_dir = app.store.data_dir,
        .interfaces = transfer::system_interfaces,
        .timeouts = {},
        // Sends and returns: the session may hold its lock while it publishes.
        .emitter = [&app](const transfer::TransferState& state) { app.ipc.emit("desktop-transfer", state.to_json().dump()); },
    };
    text_answer(call, transfer::transfer_start(transfers(call), env));
}

void transfer_state(Call call) { text_answer(call, transfer::transfer_state(transfers(call))); }
void transfer_confirm(Call call) { text_answer(call, transfer::transfer_confirm(transfers(call))); }
void transfer_cancel(Call call) { text_answer(call, transfer::transfer_cancel(transfers(call))); }

void transfer_open_received(Call call) {
    // Also gets the picked-file state, the same one that the import commands work on.
    auto result = transfer::transfer_open_received(transfers(call), picked(call));
    // Has to come before the wipe below, because the answer carries the key. A failed result holds
    // no document, so there is nothing to wipe then.
    text_answer(call, result);
    // The backup's passphrase does not outlive its hand-over.
    if (result) framework::wipe(result->at("key").get_ref<std::string&>());
}

void transfer_finish(Call call) {
    auto outcome = call.text("outcome");
    if (!outcome) return;
    text_answer(call, transfer::transfer_finish(transfers(call), picked(call), *outcome));
}

void link_listen(Call call) {
    // The closure below holds its own share of the channel and so keeps it alive for as long as
    // the link keeps the closure.
    auto channel = call.channel("onEvent");
    if (!channel) return;
    // The link's thread hands each event to the page's channel and goes on; a page that is gone
    // drops it. Data counts against the link's window until the page has taken it.
    auto forward_link_event = [channel](transfer::LinkEvent event) {
        channel->send(event.to_json().dump(), std::move(event.receipt));
    };
    text_answer(call, transfer::link_listen(call.app().states.link, transfer::system_interfaces, forward_link_event));
}

// Tests the payload, the link and the peer on the worker, then hands only the write to the
// blocking pool; the page is answered when that write ends.
void link_send(Call call) {
    if (!call.has_bytes()) return call.fail_text(store::import_text::kExpectedRawBytes);
    auto link = transfer::link_for_send(call.app().states.link);
    if (!link) return call.fail_text(link.error());
    // The page names the peer it answers, so that bytes meant for a peer already let go never
    // reach the next one.
    std::optional<std::uint64_t> peer;
    if (auto named = call.header("bd-peer")) {
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(named->data(), named->data() + named->size(), number);
        // The whole header has to be one number: 12 passes, while an empty text, 12x, -1 and a
        // number above 2^64-1 are refused. Without the header `peer` stays empty and the send
        // names no peer.
        if (error != std::errc() || end != named->data() + named->size()) return call.fail_text(transfer::kNoConnection);
        peer = number;
    }
    // Counted in the link's window from here, so sends queued behind a peer that stopped reading
    // cannot pile up.
    auto outgoing = (*link)->take(call.take_bytes());
    if (!outgoing) return call.fail_text(outgoing.error());
    App& app = call.app();
    // A write can wait on the peer for as long as it keeps the connection open.
    app.blocking.post([call = std::move(call), link = std::move(*link), outgoing = std::move(*outgoing), peer]() mutable {
        auto sent = link->send(outgoing, peer);
        if (sent) {
            call.ok(nullptr);
        } else {
            call.fail_text(sent.error());
        }
    });
}

void link_close(Call call) {
    auto peer = call.optional_u64("peer");
    if (!peer) return;
    // A missing peer is passed on as an empty value, whereas link_refuse() below insists on a
    // number.
    text_answer(call, transfer::link_close(call.app().states.link, *peer));
}

void link_refuse(Call call) {
    auto peer = call.u64("peer");
    if (!peer) return;
    text_answer(call, transfer::link_refuse(call.app().states.link, *peer));
}

// The menu items that can act on what the page shows now; the others are greyed out.
void menu_set_enabled(Call call) {
    auto ids = call.values("enabled");
    if (!ids) return;
    std::vector<std::string> enabled;
    for (const auto& id : *ids) {
        // Entries that are not strings are skipped, not refused: ["a", 3] enables `a` alone. The
        // list is the full set and not a change to the last one, so an empty list leaves no item
        // enabled.
        if (id.is_string()) enabled.push_back(id.get<std::string>());
    }
    chrome::set_page_items(enabled);
    call.ok(nullptr);
}

void window_set_appearance(Call call) {
    auto appearance = call.text("appearance");
    if (!appearance) return;
    // The valid names are chrome's to decide; the page hears only the short code when one is
    // turned down.
    if (chrome::set_appearance(*appearance)) {
        call.ok(nullptr);
    } else {
        call.fail_text("failed");
    }
}

// A rows run on the worker pool, D rows on the database pool in order of arrival, and M rows on
// the thread that calls dispatch_command(). A body whose order against database commands matters
// has to be a D row.
constexpr auto A = Runs::Async;
constexpr auto D = Runs::Database;
constexpr auto M = Runs::Main;
// The form in which run_guarded() reports an exception. A body picks its own form by calling fail
// or fail_text, so its row has to agree with it. Refused arguments go out as bare text in either
// case.
constexpr auto Db = ErrorForm::Db;
constexpr auto Tx = ErrorForm::Text;

// The columns are the name, where the body runs, the error form, the body and, if true, parsing
// ahead on the reading thread, which db_run_batch alone asks for. The size is repeated in
// command_table(), so a new row means raising both numbers.
const std::array<Command, 48> kCommands = {{
    {"db_open", D, Db, db_open},
    {"db_first", D, Db, db_query<store::db_first_text>},
    {"db_all", D, Db, db_query<store::db_all_text>},
    {"db_run", D, Db, db_query<store::db_run>},
    {"db_exec", D, Db, db_exec},
    {"db_transaction", D, Db, db_transaction},
    {"db_close", D, Db, db_close},
    {"db_import_begin", D, Db, db_import_begin},
    {"db_import_commit", D, Db, db_import_commit},
    {"db_import_abort", D, Db, db_import_abort},
    {"import_pick", A, Db, import_pick},
    {"import_picked", A, Db, import_picked},
    {"import_read", A, Db, import_read},
    {"import_forget", A, Db, import_forget},
    {"import_delete_picked", A, Db, import_delete_picked},
    {"import_stage_write", A, Db, import_stage_write},
    {"import_stage_delete", A, Db, import_stage_delete},
    {"cache_wipe", A, Db, cache_wipe},
    {"clipboard_write_secret", A, Tx, clipboard_write_secret},
    {"clipboard_clear_if_ours", A, Tx, clipboard_clear_if_ours},
    {"open_saved_website", A, Tx, open_saved_website},
    {"print_page", A, Tx, print_page},
    {"transfer_start", A, Tx, transfer_start},
    {"transfer_state", A, Tx, transfer_state},
    {"transfer_confirm", A, Tx, transfer_confirm},
    {"transfer_cancel", A, Tx, transfer_cancel},
    {"transfer_open_received", A, Tx, transfer_open_received},
    {"transfer_finish", A, Tx, transfer_finish},
    {"sync_folder_pick", A, Tx, sync_folder_pick},
    {"sync_folder_check", A, Tx, sync_folder_check},
    {"sync_folder_list", A, Tx, sync_folder_list},
    {"sync_folder_read", A, Tx, sync_folder_read},
    {"sync_folder_copy_out", A, Tx, sync_folder_copy_out},
    {"sync_folder_forget", A, Tx, sync_folder_forget},
    {"import_stage_hash", A, Db, import_stage_hash},
    {"link_listen", A, Tx, link_listen},
    {"link_send", A, Tx, link_send},
    {"link_close", A, Tx, link_close},
    {"lock_fresh_page", M, Tx, lock_fresh_page},
    {"lock_cause_take", M, Tx, lock_cause_take},
    {"update_check", A, Tx, update_check},
    {"update_install", A, Tx, update_install},
    {"menu_set_enabled", M, Tx, menu_set_enabled},
    {"window_set_appearance", M, Tx, window_set_appearance},
    {"sync_folder_read_bytes", A, Tx, sync_folder_read_bytes},
    {"sync_folder_digest", A, Tx, sync_folder_at<store::sync_folder_digest>},
    {"db_run_batch", D, Db, db_run_batch, true},
    {"link_refuse", A, Tx, link_refuse},
}};

// Runs a command's body off the main thread; a body that throws answers with what went wrong
// rather than never. `make_call` gives the call, and may throw as the body may.
template <class MakeCall>
void run_guarded(const Command& command, framework::Resolver& resolver, MakeCall&& make_call) {
    try {
        // The call moves into the body and is gone by the time an exception is caught, which is
        // why the handlers answer through a separate resolver. The guard ends when the body
        // returns; closures that the body posted run outside it.
        command.body(make_call());
    } catch (const std::exception& error) {
        if (command.errors == ErrorForm::Db) {
            resolver.err_json(framework::json_text(store::DbError::io(error.what()).to_json()));
        } else {
            resolver.err_json(framework::json_string(error.what()));
        }
    }
}

// A batch of writes is hundreds of kilobytes of JSON: it is parsed on the reading thread while the
// database thread still runs the batch before it. Its turn on the database thread is taken now,
// so database commands still run in the order they arrived.
void dispatch_parsed_ahead(App& app, const Command& command, framework::Invocation&& invocation) {
    // Copied before the invocation moves into the closure below, so that a failure can still be
    // answered.
    framework::Resolver resolver = invocation.resolver;
    app.database.post_prepared(
        app.reading,
        [&app, invocation = std::move(invocation)]() mutable {
            Call call(app, std::move(invocation));
            // Without this the parse would wait for the body's first read, which happens on the
            // database thread.
            call.parse_arguments();
            return call;
        },
        [&command, resolver = std::move(resolver)](auto parsed) mutable { run_guarded(command, resolver, parsed); });
}

}  // namespace

const std::array<Command, 48>& command_table() { return kCommands; }

// Names match exactly, including case, and an unknown one gives null. The pointer leads into the
// constant table, so posted closures can keep it.
const Command* find_command(std::string_view name) {
    for (const auto& command : kCommands) {
        if (command.name.size() == name.size() && command.name == name) return &command;
    }
    return nullptr;
}

// False means that there is no such command: the invocation is then neither moved nor answered,
// and that is left to the caller. True says only that the body was run or posted, not that it
// succeeded.
bool dispatch_command(App& app, framework::Invocation&& invocation) {
    const Command* command = find_command(invocation.name);
    if (!command) return false;
    switch (command->runs) {
        case Runs::Main:
            // Runs before this function returns, so it has to be called on the main thread for
            // these rows.
            command->body(Call(app, std::move(invocation)));
            break;
        case Runs::Database:
            if (command->parsed_ahead) {
                dispatch_parsed_ahead(app, *command, std::move(invocation));
                break;
            }
            // A database command that is not parsed ahead is posted like an Async one, just to the
            // other pool.
            [[fallthrough]];
        case Runs::Async: {
            auto& pool = command->runs == Runs::Database ? app.database : app.workers;
            pool.post([&app, command, invocation = std::move(invocation)]() mutable {
                // Copied first, because the lambda on the next line moves the invocation into the
                // Call.
                framework::Resolver resolver = invocation.resolver;
                run_guarded(*command, resolver, [&] { return Call(app, std::move(invocation)); });
            });
            break;
        }
    }
    return true;
}

}  // namespace host
