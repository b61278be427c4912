#include "framework/ipc_transport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <cstring>

#include "framework/fatal.h"
#include "framework/ipc_codec.h"
#include "framework/main_loop.h"
#include "framework/secret.h"

namespace framework {
namespace {

constexpr const char* kHandlerName = "bryndlemar";
constexpr const char* kDeliverEvent = "const d = window.__BRYNDLEMAR_IPC__; if (d) d.event(name, payload);";
// Each message keeps its own index and its own call of the page's handler, and one that fails
// stops none after it; the call settles once the page has taken them all. The messages come as an
// object keyed by their place, as arguments carry no arrays.
constexpr const char* kDeliverChannel =
    "const d = window.__BRYNDLEMAR_IPC__; if (!d) return null; const taken = [];"
    " for (let i = 0; i < count; i++) {"
    " try { taken.push(d.channel(id, index + i, messages[i])); } catch { } }"
    " return Promise.allSettled(taken).then(() => null);";

// Runs a script function in view with arguments passed as values, never spliced into the text. A
// receipt is let go once the function has returned and the promise it gave has settled.
void call_page(WebKitWebView* view, const char* body, GVariant* arguments, std::shared_ptr<void> receipt = nullptr) {
    // The call reads the arguments and leaves their floating reference to the caller: without
    // taking it, every message sent would stay in memory for the program's life.
    GVariant* owned = g_variant_ref_sink(arguments);
    if (!receipt) {
        webkit_web_view_call_async_javascript_function(view, body, -1, owned, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
    } else {
        webkit_web_view_call_async_javascript_function(
            view, body, -1, owned, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                delete static_cast<std::shared_ptr<void>*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) g_object_unref(value);
                if (error) g_error_free(error);
            },
            new std::shared_ptr<void>(std::move(receipt)));
    }
    g_variant_unref(owned);
}

// A string's length in UTF-16 code units, read without converting the string; none when the value
// is no string.
std::optional<double> js_string_length(JSCValue* value) {
    if (!value || !jsc_value_is_string(value)) return std::nullopt;
    JSCValue* length = jsc_value_object_get_property(value, "length");
    double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    return units;
}

// The whole string, NUL bytes included.
std::string take_js_string(JSCValue* value) {
    std::string text;
    if (value && jsc_value_is_string(value)) {
        if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            if (data && size > 0) {
                text.assign(data, size);
                sodium_memzero(const_cast<char*>(data), size);
            }
            g_bytes_unref(bytes);
        }
    }
    return text;
}

// A command name exactly as the page wrote it. Its JSON form keeps what a conversion to UTF-8
// would drop or cut (a NUL, a lone surrogate); a name that has no exact UTF-8 form stays in its
// escaped JSON spelling, which no command has. Only the start of a name longer than any command is
// read: it is refused all the same, and a refusal shows no more of it.
std::string take_js_name(JSCValue* value) {
    std::string name;
    auto length = js_string_length(value);
    if (!length) return name;
    JSCValue* start = *length > IpcTransport::kMaxMessageName
                          ? jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                                           static_cast<int>(IpcTransport::kMaxMessageName), G_TYPE_NONE)
                          : JSC_VALUE(g_object_ref(value));
    if (start && jsc_value_is_string(start)) {
        if (char* json = jsc_value_to_json(start, 0)) {
            std::string_view text = json;
            auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
            if (parsed.is_string()) {
                name = parsed.get<std::string>();
            } else if (text.size() >= 2) {
                name = text.substr(1, text.size() - 2);
            }
            g_free(json);
        }
    }
    if (start) g_object_unref(start);
    return name;
}

// GVariant strings must be valid UTF-8; a payload is, unless something upstream let bytes through.
GVariant* variant_text(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return g_variant_new_string(text.c_str());
    }
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    GVariant* variant = g_variant_new_string(valid);
    g_free(valid);
    return variant;
}

}  // namespace

struct Resolver::Target {
    std::atomic<bool> answered{false};
    // Script message calls.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    // Byte calls.
    std::function<void(SchemeResponse)> respond;

    ~Target() {
        if (!reply && !context) return;
        auto* held_reply = reply;
        auto* held_context = context;
        // WebKit objects are released on the main thread.
        post_to_main([held_reply, held_context] {
            if (held_reply) webkit_script_message_reply_unref(held_reply);
            if (held_context) g_object_unref(held_context);
        });
    }

    void send(bool ok, std::string json, std::vector<std::uint8_t> bytes, bool raw) {
        if (respond) {
            SchemeResponse response;
            response.status = ok ? 200 : 400;
            if (raw) {
                response.body = std::move(bytes);
                response.content_type = "application/octet-stream";
            } else {
                response.body.assign(json.begin(), json.end());
                response.content_type = "application/json";
                wipe(json);
            }
            respond(std::move(response));
            return;
        }
        if (raw) {
            // The message path cannot carry raw bytes; byte answers belong to byte calls.
            webkit_script_message_reply_return_error_message(reply, "raw bytes cannot be answered here");
            return;
        }
        std::string envelope = (ok ? "{\"ok\":" : "{\"err\":") + json + "}";
        JSCValue* value = jsc_value_new_from_json(context, envelope.c_str());
        if (value) {
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, "unreadable answer");
        }
        // Answers can carry secrets (a received backup's passphrase).
        wipe(envelope);
        wipe(json);
    }
};

namespace {

void answer(const std::shared_ptr<Resolver::Target>& target, bool ok, std::string json,
            std::vector<std::uint8_t> bytes, bool raw) {
    if (!target || target->answered.exchange(true)) return;
    post_to_main([target, ok, json = std::move(json), bytes = std::move(bytes), raw]() mutable {
        target->send(ok, std::move(json), std::move(bytes), raw);
    });
}

}  // namespace

Resolver Resolver::to_response(std::function<void(SchemeResponse)> respond) {
    auto target = std::make_shared<Target>();
    target->respond = std::move(respond);
    return Resolver(std::move(target));
}

void Resolver::ok_json(std::string json) { answer(target_, true, std::move(json), {}, false); }
void Resolver::ok_bytes(std::vector<std::uint8_t> bytes) { answer(target_, true, {}, std::move(bytes), true); }
void Resolver::err_json(std::string json) { answer(target_, false, std::move(json), {}, false); }

Invocation::Invocation(std::string name, std::variant<std::string, std::vector<std::uint8_t>> payload,
                       Resolver resolver)
    : name(std::move(name)), payload(std::move(payload)), resolver(std::move(resolver)) {}

Invocation::~Invocation() {
    // Arguments can carry secrets (a password to copy): they do not outlive the call.
    if (auto* text = std::get_if<std::string>(&payload)) wipe(*text);
}

std::optional<std::string_view> Invocation::header(std::string_view wanted) const {
    for (const auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), std::string(wanted).c_str()) == 0) return value;
    }
    return std::nullopt;
}

void Channel::send(std::string json, std::shared_ptr<void> receipt) {
    std::chrono::milliseconds wait;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->waiting.push_back({queue_->next_index++, std::move(json), std::move(receipt)});
        if (queue_->delivery_due) return;
        queue_->delivery_due = true;
        wait = std::chrono::ceil<std::chrono::milliseconds>(queue_->last_delivery + kDeliveryGap - queue_->now());
    }
    schedule(id_, view_, queue_, wait);
}

void Channel::schedule(std::uint64_t id, std::shared_ptr<WeakView> view, std::shared_ptr<Queue> queue,
                       std::chrono::milliseconds wait) {
    post_to_main_after(wait, [id, view = std::move(view), queue = std::move(queue)] { deliver(id, view, queue); });
}

void Channel::deliver(std::uint64_t id, const std::shared_ptr<WeakView>& view, const std::shared_ptr<Queue>& queue) {
    std::vector<Waiting> batch;
    std::size_t bytes = 0;
    bool more = false;
    {
        std::lock_guard lock(queue->mutex);
        while (!queue->waiting.empty() &&
               (batch.empty() || bytes + queue->waiting.front().json.size() <= kMostDelivery)) {
            bytes += queue->waiting.front().json.size();
            batch.push_back(std::move(queue->waiting.front()));
            queue->waiting.pop_front();
        }
        // Read once the lock is ours: a sender can hold it for a while on a busy machine, and the
        // gap counts from this call.
        queue->last_delivery = queue->now();
        more = queue->delivery_due = !queue->waiting.empty();
    }
    if (more) schedule(id, view, queue, kDeliveryGap);
    if (WebKitWebView* page = view->get()) {
        GVariantDict messages;
        g_variant_dict_init(&messages, nullptr);
        auto receipts = std::make_shared<std::vector<std::shared_ptr<void>>>();
        for (std::size_t place = 0; place < batch.size(); ++place) {
            g_variant_dict_insert_value(&messages, std::to_string(place).c_str(), variant_text(batch[place].json));
            if (batch[place].receipt) receipts->push_back(std::move(batch[place].receipt));
        }
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert_value(&arguments, "id", g_variant_new_double(static_cast<double>(id)));
        g_variant_dict_insert_value(&arguments, "index", g_variant_new_double(static_cast<double>(batch.front().index)));
        g_variant_dict_insert_value(&arguments, "count", g_variant_new_double(static_cast<double>(batch.size())));
        g_variant_dict_insert_value(&arguments, "messages", g_variant_dict_end(&messages));
        call_page(page, kDeliverChannel, g_variant_dict_end(&arguments),
                  receipts->empty() ? nullptr : std::shared_ptr<void>(std::move(receipts)));
        g_object_unref(page);
    }
    for (auto& waiting : batch) wipe(waiting.json);
}

struct IpcTransport::Attached {
    IpcTransport* transport;
    std::shared_ptr<WeakView> view;
    WebKitWebView* identity;  // compared only, never used after the view is gone
    std::string label;
    // Held so that the handler can be let go of when the view ends, whatever order the view lets
    // go of its own things in.
    WebKitUserContentManager* content = nullptr;
    gulong handler = 0;

    ~Attached() {
        if (!content) return;
        g_signal_handler_disconnect(content, handler);
        g_object_unref(content);
    }
};

IpcTransport::IpcTransport(IpcOptions options) : options_(std::move(options)) {}

IpcTransport::~IpcTransport() {
    for (const auto& attached : views_) {
        if (WebKitWebView* view = attached->view->get()) {
            g_object_weak_unref(G_OBJECT(view), view_ended, attached.get());
            g_object_unref(view);
        }
    }
}

// Each lock puts a new view in service; the list is walked for every event sent.
void IpcTransport::view_ended(gpointer data, GObject*) {
    auto* ended = static_cast<Attached*>(data);
    std::erase_if(ended->transport->views_, [ended](const auto& attached) { return attached.get() == ended; });
}

const IpcTransport::Attached* IpcTransport::find(WebKitWebView* view) const {
    for (const auto& attached : views_) {
        if (attached->identity == view) {
            WebKitWebView* alive = attached->view->get();
            if (!alive) continue;
            g_object_unref(alive);
            return attached.get();
        }
    }
    return nullptr;
}

void IpcTransport::attach(WebKitWebView* view, std::string label) {
    auto attached = std::make_unique<Attached>(this, std::make_shared<WeakView>(view), view, std::move(label));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    attached->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
    attached->handler = g_signal_connect(
        content, "script-message-with-reply-received::bryndlemar",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
            return guard_callback([&]() -> gboolean {
                auto* attached = static_cast<Attached*>(data);
                auto target = std::make_shared<Resolver::Target>();
                target->reply = webkit_script_message_reply_ref(reply);
                target->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
                JSCValue* cmd = jsc_value_is_object(message) ? jsc_value_object_get_property(message, "cmd") : nullptr;
                std::string name = take_js_name(cmd);
                if (cmd) g_object_unref(cmd);
                if (name.empty()) {
                    target->answered = true;
                    webkit_script_message_reply_return_error_message(reply, "invalid message");
                    return TRUE;
                }
                JSCValue* value = jsc_value_is_object(message) ? jsc_value_object_get_property(message, "args") : nullptr;
                // Measured before anything is copied: large arguments go as a request body.
                if (js_string_length(value).value_or(0) > IpcTransport::kMaxMessageArguments) {
                    g_object_unref(value);
                    Resolver(target).err_json(name_refusal(name, "refused: its arguments are too large for a message"));
                    return TRUE;
                }
                std::string args = take_js_string(value);
                if (value) g_object_unref(value);
                Invocation invocation(std::move(name), std::move(args), Resolver(target));
                WebKitWebView* view = attached->view->get();
                if (!view) return TRUE;
                attached->transport->receive(std::move(invocation), view);
                g_object_unref(view);
                return TRUE;
            });
        }),
        attached.get());
    g_object_weak_ref(G_OBJECT(view), view_ended, attached.get());
    views_.push_back(std::move(attached));
}

void IpcTransport::handle_request(SchemeRequest request, std::function<void(SchemeResponse)> respond) {
    std::string_view path = request.path;
    path.remove_prefix(kBytePath.size());
    // A malformed escape names no command; the refusal shows the name as it came.
    std::string name = unescape_name(path).value_or(std::string(path));

    std::string content_type;
    for (const auto& [header, value] : request.headers) {
        if (g_ascii_strcasecmp(header.c_str(), "content-type") == 0) content_type = value;
    }
    std::variant<std::string, std::vector<std::uint8_t>> payload;
    if (content_type.starts_with("application/octet-stream")) {
        payload = std::move(request.body);
    } else {
        payload = std::string(request.body.begin(), request.body.end());
        wipe(request.body);
    }
    Invocation invocation(std::move(name), std::move(payload), Resolver::to_response(std::move(respond)));
    for (auto& [header, value] : request.headers) {
        gchar* lower = g_ascii_strdown(header.c_str(), -1);
        invocation.headers.emplace_back(lower, std::move(value));
        g_free(lower);
    }
    if (!request.view || request.method != "POST") {
        invocation.resolver.err_json(name_refusal(invocation.name, "not allowed by ACL"));
        return;
    }
    // A request from another origin never counts as the app's own page.
    if (auto origin = invocation.header("origin"); origin && !options_.is_app_page((std::string(*origin) + "/").c_str())) {
        invocation.resolver.err_json(name_refusal(invocation.name, "not allowed by ACL"));
        return;
    }
    receive(std::move(invocation), request.view);
}

void IpcTransport::receive(Invocation&& invocation, WebKitWebView* view) {
    const Attached* attached = find(view);
    const char* uri = webkit_web_view_get_uri(view);
    const bool local = attached && uri && options_.is_app_page(uri);
    const std::string label = attached ? attached->label : "";
    if (!attached || !options_.allowed(invocation.name, label, local)) {
        invocation.resolver.err_json(name_refusal(invocation.name, "not allowed by ACL"));
        return;
    }
    invocation.window_label = label;
    invocation.view = attached->view;

    if (invocation.name.starts_with("plugin:")) {
        // The page follows events and reads the version; the host sends events to every page,
        // so a subscription needs no state here.
        if (invocation.name == "plugin:event|listen") {
            auto* text = std::get_if<std::string>(&invocation.payload);
            invocation.resolver.ok_json(text ? listen_answer(*text) : "0");
        } else if (invocation.name == "plugin:event|unlisten") {
            invocation.resolver.ok_json("null");
        } else if (invocation.name == "plugin:app|version") {
            invocation.resolver.ok_json(json_string(options_.version));
        } else {
            invocation.resolver.err_json(name_refusal(invocation.name, "not found"));
        }
        return;
    }

    std::string name = invocation.name;
    Resolver resolver = invocation.resolver;
    if (!options_.dispatch(std::move(invocation))) resolver.err_json(name_refusal(name, "not found"));
}

void IpcTransport::emit(std::string event, std::string payload_json) {
    if (options_.on_emit) options_.on_emit(event, payload_json);
    post_to_main([this, event = std::move(event), payload = std::move(payload_json)] {
        // Held first: letting go of a view may end it, and take it off the list.
        std::vector<WebKitWebView*> views;
        for (const auto& attached : views_) {
            if (WebKitWebView* view = attached->view->get()) views.push_back(view);
        }
        for (WebKitWebView* view : views) {
            GVariantDict arguments;
            g_variant_dict_init(&arguments, nullptr);
            g_variant_dict_insert_value(&arguments, "name", g_variant_new_string(event.c_str()));
            g_variant_dict_insert_value(&arguments, "payload", variant_text(payload));
            call_page(view, kDeliverEvent, g_variant_dict_end(&arguments));
            g_object_unref(view);
        }
    });
}

std::shared_ptr<Channel> IpcTransport::channel_for(const Invocation& invocation, std::string_view handle) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!handle.starts_with(prefix) || !invocation.view) return nullptr;
    handle.remove_prefix(prefix.size());
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(handle.data(), handle.data() + handle.size(), id);
    if (error != std::errc() || end != handle.data() + handle.size()) return nullptr;
    return std::make_shared<Channel>(id, invocation.view);
}

}  // namespace framework
