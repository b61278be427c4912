#include "framework/caret_blink.h"

#include <algorithm>
#include <vector>

#include "framework/fatal.h"

namespace framework {
namespace {

// WebKit shows the caret for half of the blink time before it first hides it: days. GTK's own
// fields multiply the blink time by up to three in a gint, so it stays below a third of the range.
constexpr gint kStillBlinkMs = G_MAXINT / 3;

// Putting the caret back where it is starts its blink anew, shown, with the blink time of now;
// the selection is emptied for two frames, so that WebKit sees it change. A key pressed meanwhile
// finds it back first; a field with a range selected, or composing text with an input method, is
// left as it is. The script runs apart from the page's own, which neither see nor change it.
constexpr const char* kCaretWorld = "bryndlemar-caret";
constexpr const char* kCaretScript =
    "(() => {"
    "  let composing = false;"
    "  addEventListener('compositionstart', () => { composing = true; }, true);"
    "  addEventListener('compositionend', () => { composing = false; }, true);"
    "  globalThis.showCaret = () => {"
    "    const field = document.activeElement;"
    "    if (composing || !field || typeof field.setSelectionRange !== 'function') return;"
    "    const { selectionStart: start, selectionEnd: end, selectionDirection: direction } = field;"
    "    if (start === null || start !== end) return;"
    "    const selection = getSelection();"
    "    let back = false;"
    "    const putBack = () => {"
    "      if (back) return;"
    "      back = true;"
    "      removeEventListener('keydown', putBack, true);"
    "      if (document.activeElement === field && selection.rangeCount === 0) field.setSelectionRange(start, end, direction);"
    "    };"
    "    addEventListener('keydown', putBack, true);"
    "    selection.removeAllRanges();"
    "    requestAnimationFrame(() => requestAnimationFrame(putBack));"
    "  };"
    "})();";
constexpr const char* kShowCaret = "globalThis.showCaret?.();";

struct CaretBlink {
    std::vector<WebKitWebView*> views;  // not owned: each leaves the list as it goes
    bool desktop_blinks = true;
    bool blinking = true;  // the blink settings are the desktop's
    gint64 last_input_us = 0;
    guint timer = 0;
};

void hold_still(CaretBlink& state) {
    state.blinking = false;
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kStillBlinkMs, nullptr);
    for (WebKitWebView* view : state.views) {
        webkit_web_view_evaluate_javascript(view, kShowCaret, -1, kCaretWorld, nullptr, nullptr, nullptr, nullptr);
    }
}

gint64 blink_timeout_us() {
    gint seconds = 0;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-timeout", &seconds, nullptr);
    return static_cast<gint64>(std::max(seconds, 1)) * G_USEC_PER_SEC;
}

void arm(CaretBlink& state, gint64 delay_us) {
    state.timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>((delay_us + 999) / 1000),
        +[](gpointer data) -> gboolean {
            guard_callback([&] {
                auto& state = *static_cast<CaretBlink*>(data);
                state.timer = 0;
                // One timer for the whole run of input: it looks at the last input when it comes due.
                const gint64 left = state.last_input_us + blink_timeout_us() - g_get_monotonic_time();
                if (left > 0) arm(state, left);
                else hold_still(state);
            });
            return G_SOURCE_REMOVE;
        },
        &state, nullptr);
}

// A key press, a click or the focus coming back, anywhere in the program.
gboolean on_input(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    guard_callback([&] {
        auto& state = *static_cast<CaretBlink*>(data);
        // A desktop that wants no blinking has a caret that never blinks, the way that costs nothing.
        if (!state.desktop_blinks) return;
        state.last_input_us = g_get_monotonic_time();
        if (!state.blinking) {
            GtkSettings* settings = gtk_settings_get_default();
            gtk_settings_reset_property(settings, "gtk-cursor-blink");
            gtk_settings_reset_property(settings, "gtk-cursor-blink-time");
            state.blinking = true;
        }
        if (!state.timer) arm(state, blink_timeout_us());
    });
    return TRUE;
}

CaretBlink& caret_blink() {
    static CaretBlink& state = *[] {
        auto* state = new CaretBlink;
        gboolean blinks = TRUE;
        g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blinks, nullptr);
        state->desktop_blinks = blinks;
        for (const char* signal : {"key-press-event", "button-press-event", "focus-in-event"}) {
            g_signal_add_emission_hook(g_signal_lookup(signal, GTK_TYPE_WIDGET), 0, on_input, state, nullptr);
        }
        hold_still(*state);
        return state;
    }();
    return state;
}

}  // namespace

void blink_caret_after_input(WebKitWebView* view) {
    CaretBlink& state = caret_blink();
    state.views.push_back(view);
    WebKitUserScript* script = webkit_user_script_new_for_world(kCaretScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kCaretWorld,
                                                                nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    g_object_weak_ref(
        G_OBJECT(view),
        +[](gpointer data, GObject* gone) {
            std::erase(static_cast<CaretBlink*>(data)->views, reinterpret_cast<WebKitWebView*>(gone));
        },
        &state);
}

}  // namespace framework
