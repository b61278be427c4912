#include "store/keyring_prompt.h"

#include <libsecret/secret.h>

#include <algorithm>

namespace store {
namespace {

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kWaitKey = "bryndlemar-prompt-wait-ms";

struct BoundedService {
    SecretService parent;
};
struct BoundedServiceClass {
    SecretServiceClass parent_class;
};

GType bounded_service_get_type();
G_DEFINE_TYPE(BoundedService, bounded_service, SECRET_TYPE_SERVICE)

// One prompt in progress: it ends once, by the store's answer or by the wait running out.
struct Prompt {
    GTask* task;
    GDBusConnection* connection;
    gchar* owner;
    gchar* path;
    const GVariantType* return_type;
    guint completed = 0;
    GSource* timeout = nullptr;
    bool done = false;
};

void finish(Prompt* prompt) {
    prompt->done = true;
    if (prompt->completed) g_dbus_connection_signal_unsubscribe(prompt->connection, prompt->completed);
    prompt->completed = 0;
    if (prompt->timeout) {
        g_source_destroy(prompt->timeout);
        g_source_unref(prompt->timeout);
        prompt->timeout = nullptr;
    }
}

void free_prompt(gpointer data) {
    auto* prompt = static_cast<Prompt*>(data);
    g_object_unref(prompt->connection);
    g_free(prompt->owner);
    g_free(prompt->path);
    delete prompt;
}

void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                  gpointer data) {
    auto* prompt = static_cast<Prompt*>(data);
    if (prompt->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    finish(prompt);
    GTask* task = prompt->task;
    // A dismissed prompt still answers with a value of its kind (nothing unlocked), which libsecret
    // reads as it reads any answer; it has no way to take no value without an error.
    if (!prompt->return_type || g_variant_is_of_type(result, prompt->return_type)) {
        g_task_return_pointer(task, result, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    } else {
        g_variant_unref(result);
        if (dismissed) {
            g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "The keyring's prompt was dismissed");
        } else {
            g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_PROTOCOL, "The keyring's prompt gave an answer of another type");
        }
    }
    g_object_unref(task);
}

gboolean on_timeout(gpointer data) {
    auto* prompt = static_cast<Prompt*>(data);
    if (prompt->done) return G_SOURCE_REMOVE;
    finish(prompt);
    // The prompt goes away from the screen with the call it belonged to.
    g_dbus_connection_call(prompt->connection, prompt->owner, prompt->path, kPromptInterface, "Dismiss", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    GTask* task = prompt->task;
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "The keyring's prompt got no answer in time");
    g_object_unref(task);
    return G_SOURCE_REMOVE;
}

void on_prompt_called(GObject* source, GAsyncResult* result, gpointer data) {
    auto* prompt = static_cast<Prompt*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error && !prompt->done) {
        finish(prompt);
        GTask* task = prompt->task;
        g_task_return_error(task, error);
        g_object_unref(task);
        error = nullptr;
    }
    if (error) g_error_free(error);
    // This call's own reference, taken when it was made.
    g_object_unref(prompt->task);
}

void prompt_async(SecretService* self, SecretPrompt* secret_prompt, const GVariantType* return_type, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    auto* proxy = G_DBUS_PROXY(secret_prompt);
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    if (!owner) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CLOSED, "The keyring is gone");
        g_object_unref(task);
        return;
    }
    auto* prompt = new Prompt{task, G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(proxy))), owner,
                              g_strdup(g_dbus_proxy_get_object_path(proxy)), return_type};
    g_task_set_task_data(task, prompt, free_prompt);

    // Only the store itself can answer, on this prompt's own path.
    prompt->completed = g_dbus_connection_signal_subscribe(prompt->connection, prompt->owner, kPromptInterface, "Completed",
                                                           prompt->path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_completed, prompt,
                                                           nullptr);
    const auto wait = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(self), kWaitKey));
    prompt->timeout = g_timeout_source_new(wait);
    g_source_set_callback(prompt->timeout, on_timeout, prompt, nullptr);
    g_source_attach(prompt->timeout, g_task_get_context(task));

    g_object_ref(task);
    g_dbus_connection_call(prompt->connection, prompt->owner, prompt->path, kPromptInterface, "Prompt", g_variant_new("(s)", ""),
                           G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_prompt_called, prompt);
}

GVariant* prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GVariant* prompt_sync(SecretService* self, SecretPrompt* secret_prompt, GCancellable* cancellable, const GVariantType* return_type,
                      GError** error) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GAsyncResult* outcome = nullptr;
    prompt_async(
        self, secret_prompt, return_type, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) { *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result)); },
        &outcome);
    while (!outcome) g_main_context_iteration(context, TRUE);
    GVariant* value = prompt_finish(self, outcome, error);
    g_object_unref(outcome);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return value;
}

void bounded_service_class_init(BoundedServiceClass* klass) {
    auto* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_async = prompt_async;
    service->prompt_finish = prompt_finish;
    service->prompt_sync = prompt_sync;
}

void bounded_service_init(BoundedService*) {}

}  // namespace

SecretService* open_service_with_bounded_prompts(std::chrono::milliseconds wait, GError** error) {
    SecretService* service =
        secret_service_open_sync(bounded_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error);
    if (service) {
        const auto ms = static_cast<guint>(std::max<long long>(1, wait.count()));
        g_object_set_data(G_OBJECT(service), kWaitKey, GUINT_TO_POINTER(ms));
    }
    return service;
}

}  // namespace store
