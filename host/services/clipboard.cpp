/*
 * Puts a secret on the GTK clipboard and later empties the clipboard only if it still holds that
 * text. write leaves two traces: the digest in the guarded record and, through offered, the live
 * text that GTK serves from an Offer until release deletes it. Both clearing calls take the digest
 * out first, then try clear_own, which compares in memory. Only when that gives no answer do they
 * ask the clipboard for its text and compare it in remove_if_same, one in a callback, the other by
 * waiting.
 */
#include "clipboard.h"

#include <sodium.h>

#include <cstring>
#include <memory>

namespace host {
namespace {

constexpr const char* kHistoryHint = "x-kde-passwordManagerHint";

// Looks the clipboard up once and keeps it in the record, whose lock the caller holds. A failure
// is not kept, so the next call tries again.
std::expected<GtkClipboard*, std::string> board(ClipboardRecord& record) {
    if (record.board) return record.board;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected("No display to reach the clipboard");
    record.board = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!record.board) return std::unexpected("The clipboard is not available");
    return record.board;
}

// What the clipboard holds for the program: the text, wiped when another owner takes over.
struct Offer {
    ClipboardState* state;
    framework::SecretString text;
};

// GTK calls this when a program asks for the contents. The hint target gets six plain bytes
// without a terminator; other targets get the text itself.
void offer(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    const auto* text = &static_cast<const Offer*>(data)->text;
    GdkAtom target = gtk_selection_data_get_target(selection);
    if (target == gdk_atom_intern_static_string(kHistoryHint)) {
        static const guchar kSecret[] = {'s', 'e', 'c', 'r', 'e', 't'};
        gtk_selection_data_set(selection, target, 8, kSecret, sizeof kSecret);
    } else {
        gtk_selection_data_set_text(selection, text->c_str(), static_cast<gint>(text->size()));
    }
}

void release(GtkClipboard*, gpointer data) {
    auto* offered = static_cast<Offer*>(data);
    // When write replaces an older offer, GTK releases the old one during that call; comparing
    // addresses lets an offer reset only the pointer to its own text.
    if (offered->state->offered == &offered->text) offered->state->offered = nullptr;
    delete offered;
}

bool owned_by_us(GtkClipboard* clipboard) {
    GdkWindow* owner = gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard), GDK_SELECTION_CLIPBOARD);
    return owner != nullptr;  // GDK only knows owner windows of this process
}

std::expected<bool, std::string> remove_if_same(GtkClipboard* clipboard, const Digest& digest, const gchar* current) {
    // Null means the clipboard gave no text, so there is nothing of ours to remove.
    if (!current) return false;
    Digest seen = hash(current);
    if (sodium_memcmp(seen.data(), digest.data(), seen.size()) != 0) return false;
    if (owned_by_us(clipboard)) {
        gtk_clipboard_clear(clipboard);
        return true;
    }
    // Another program offers the same text: empty the clipboard whoever owns it.
    if (gdk_selection_owner_set_for_display(gtk_clipboard_get_display(clipboard), nullptr, GDK_SELECTION_CLIPBOARD,
                                            GDK_CURRENT_TIME, TRUE)) {
        return true;
    }
    return std::unexpected("The clipboard could not be emptied");
}

void wipe_text(gchar* text) {
    if (!text) return;
    sodium_memzero(text, std::strlen(text));
    g_free(text);
}

// Takes the remembered digest out (it is forgotten whatever follows) and the clipboard handle.
std::expected<std::optional<std::pair<GtkClipboard*, Digest>>, std::string> take_ours(ClipboardState& state) {
    auto record = state.lock();
    if (record.poisoned()) return std::unexpected(kClipboardPoisoned);
    // Taken out before the clipboard is looked up, so until the next write a second call finds no
    // digest and reports false, even if this one fails later.
    auto digest = std::exchange(record->ours, std::nullopt);
    if (!digest) return std::optional<std::pair<GtkClipboard*, Digest>>();
    auto clipboard = board(*record);
    if (!clipboard) return std::unexpected(clipboard.error());
    return std::optional(std::pair(*clipboard, *digest));
}

// Still the text the program put there: emptied without reading it back through the clipboard,
// which would leave copies of it in memory that nothing wipes.
std::optional<bool> clear_own(ClipboardState& state, GtkClipboard* clipboard, const Digest& digest) {
    // An empty answer sends the caller on to read the clipboard: either release has dropped the
    // offer, or its text does not match the digest.
    if (!state.offered) return std::nullopt;
    Digest held = hash(state.offered->view());
    if (sodium_memcmp(held.data(), digest.data(), held.size()) != 0) return std::nullopt;
    // GTK calls release from here, which deletes the text and resets state.offered, so the text
    // must not be touched afterwards.
    gtk_clipboard_clear(clipboard);
    return true;
}

}  // namespace

Digest hash(std::string_view text) {
    Digest digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return digest;
}

std::expected<void, std::string> ClipboardState::write(framework::SecretString text) {
    auto record = lock();
    if (record.poisoned()) return std::unexpected(kClipboardPoisoned);
    auto clipboard = board(*record);
    if (!clipboard) return std::unexpected(clipboard.error());

    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string(kHistoryHint), 0, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);

    // Hashed before the next line moves the text away.
    const Digest digest = hash(text.view());
    auto* offered = new Offer{this, std::move(text)};
    bool set = gtk_clipboard_set_with_data(*clipboard, targets, static_cast<guint>(count), offer, release, offered);
    gtk_target_table_free(targets, count);
    if (!set) {
        // GTK does not call release when the call fails, so the offer still has to be deleted
        // here.
        delete offered;
        return std::unexpected("The clipboard could not take the text");
    }
    // Set only after GTK took the new offer, since that same call may release the previous one and
    // reset the pointer.
    this->offered = &offered->text;
    record->ours = digest;
    return {};
}

void ClipboardState::clear_if_ours(std::function<void(std::expected<bool, std::string>)> done) {
    auto taken = take_ours(*this);
    if (!taken) return done(std::unexpected(taken.error()));
    if (!*taken) return done(false);
    auto [clipboard, digest] = **taken;
    if (auto cleared = clear_own(*this, clipboard, digest)) return done(*cleared);
    struct Pending {
        Digest digest;
        std::function<void(std::expected<bool, std::string>)> done;
    };
    // Belongs to the callback, which GTK also calls with null text when the read fails; the
    // unique_ptr there frees it.
    auto* pending = new Pending{digest, std::move(done)};
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard* clipboard, const gchar* text, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            auto result = remove_if_same(clipboard, pending->digest, text);
            // GTK owns this buffer and frees it after the callback, so it is only overwritten
            // here, once the comparison has read it.
            if (text) sodium_memzero(const_cast<gchar*>(text), std::strlen(text));
            pending->done(result);
        },
        pending);
}

std::expected<bool, std::string> ClipboardState::clear_if_ours_now() {
    auto taken = take_ours(*this);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return false;
    auto [clipboard, digest] = **taken;
    if (auto cleared = clear_own(*this, clipboard, digest)) return *cleared;
    // This copy is the caller's to free, unlike the callback's text above, so wipe_text both
    // overwrites and frees it.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    auto result = remove_if_same(clipboard, digest, text);
    wipe_text(text);
    return result;
}

}  // namespace host
