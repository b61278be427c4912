#include "framework/key_echoes.h"

#include <algorithm>
#include <deque>

namespace framework {
namespace {

struct Press {
    guint32 time;
    guint16 keycode;
    guint keyval;
    guint state;

    bool matches(const GdkEventKey* event) const {
        return event->time == time && event->hardware_keycode == keycode && event->keyval == keyval &&
               event->state == state;
    }
};

// Presses the page has not answered about yet cannot outnumber what a user types while it is busy.
constexpr std::size_t kKept = 64;
constexpr const char* kEchoesKey = "framework-key-echoes";

struct Echoes {
    explicit Echoes(GtkWidget* view) : view(view) {}

    GtkWidget* view;
    guint snooper = 0;
    // Presses the view handed to the page, oldest first; those the page took never come back.
    std::deque<Press> sent;
    std::uint64_t handed = 0;

    auto find(const GdkEventKey* event) {
        return std::find_if(sent.begin(), sent.end(), [event](const Press& press) { return press.matches(event); });
    }
};

gboolean on_view_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* echoes = static_cast<Echoes*>(data);
    if (auto back = echoes->find(event); back != echoes->sent.end()) {
        echoes->sent.erase(back);
    } else {
        if (echoes->sent.size() == kKept) echoes->sent.pop_front();
        echoes->sent.push_back({event->time, event->hardware_keycode, event->keyval, event->state});
        ++echoes->handed;
    }
    return FALSE;
}

// Sees every key event GTK dispatches, with the widget it is about to go to.
gint on_any_key(GtkWidget* receiver, GdkEventKey* event, gpointer data) {
    auto* echoes = static_cast<Echoes*>(data);
    if (event->type != GDK_KEY_PRESS || !receiver) return FALSE;
    if (receiver == echoes->view || gtk_widget_is_ancestor(echoes->view, receiver)) return FALSE;
    if (echoes->find(event) == echoes->sent.end()) return FALSE;
    gtk_widget_event(echoes->view, reinterpret_cast<GdkEvent*>(event));
    return TRUE;
}

}  // namespace

void return_key_echoes(WebKitWebView* view) {
    auto* echoes = new Echoes(GTK_WIDGET(view));
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_view_press), echoes);
    // A snooper is the one place that sees a press WebKit hands back before a grab takes it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    echoes->snooper = gtk_key_snooper_install(on_any_key, echoes);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_set_data_full(G_OBJECT(view), kEchoesKey, echoes, [](gpointer data) {
        auto* echoes = static_cast<Echoes*>(data);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_key_snooper_remove(echoes->snooper);
        G_GNUC_END_IGNORE_DEPRECATIONS
        delete echoes;
    });
}

std::uint64_t key_presses_handed(WebKitWebView* view) {
    const auto* echoes = static_cast<const Echoes*>(g_object_get_data(G_OBJECT(view), kEchoesKey));
    return echoes ? echoes->handed : 0;
}

}  // namespace framework
