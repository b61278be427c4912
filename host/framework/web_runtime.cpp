#include "framework/web_runtime.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "framework/caret_blink.h"
#include "framework/fatal.h"

// A memory stream that hands out at most 3.5 KiB per read. WebKit sends each read of a response to
// the page as one message, and a message over 4 KiB goes through a shared-memory segment that both
// processes map and unmap; pieces this small travel inline on the socket, several times faster.
struct PieceStream {
    GMemoryInputStream parent;
};
struct PieceStreamClass {
    GMemoryInputStreamClass parent_class;
};
G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_MEMORY_INPUT_STREAM)

static constexpr gsize kResponsePiece = 3584;

static gssize piece_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                GError** error) {
    return G_INPUT_STREAM_CLASS(piece_stream_parent_class)
        ->read_fn(stream, buffer, std::min(count, kResponsePiece), cancellable, error);
}

static void piece_stream_class_init(PieceStreamClass* klass) { G_INPUT_STREAM_CLASS(klass)->read_fn = piece_stream_read; }
static void piece_stream_init(PieceStream*) {}

namespace framework {
namespace {

std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request) {
    std::vector<std::uint8_t> body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    std::uint8_t buffer[65536];
    for (;;) {
        gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (got <= 0) break;
        body.insert(body.end(), buffer, buffer + got);
    }
    g_object_unref(stream);
    return body;
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
    auto* owned = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
                                               owned);
    GInputStream* stream = G_INPUT_STREAM(g_object_new(piece_stream_get_type(), nullptr));
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    // The type goes into the header map for subresources, and is set again after the map: the
    // main document's type comes from set_content_type, and a map set later would replace it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!response.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    for (const auto& [name, value] : response.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    if (!response.content_type.empty()) webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    return guard_callback([&]() -> gboolean {
        const auto* options = static_cast<const ViewOptions*>(data);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (uri && options->allow_navigation && options->allow_navigation(uri)) {
                    webkit_policy_decision_use(decision);
                } else {
                    webkit_policy_decision_ignore(decision);
                }
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            default:
                return FALSE;
        }
    });
}

// Turns one of WebKit's switches for embedders off, when this WebKit has it.
void disable_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); i++) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

}  // namespace

WebRuntime::WebRuntime(WebRuntimeOptions options) : options_(std::move(options)) {
    const auto data = options_.data_directory.string();
    const auto cache = options_.cache_directory.string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The page's files are all in the program; nothing in the view may reach the network, not even
    // a connection opened ahead of a navigation the guard then refuses. Every http(s) and
    // websocket connection goes to a local port where nothing listens.
    WebKitNetworkProxySettings* nowhere = webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, nowhere);
    webkit_network_proxy_settings_free(nowhere);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_automation_allowed(context_, options_.automation_allowed);

    webkit_web_context_register_uri_scheme(
        context_, options_.scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            guard_callback([&] {
                auto* runtime = static_cast<WebRuntime*>(self);
                SchemeRequest incoming;
                const char* method = webkit_uri_scheme_request_get_http_method(request);
                incoming.method = method ? method : "GET";
                const char* path = webkit_uri_scheme_request_get_path(request);
                incoming.path = path ? path : "";
                if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
                    SoupMessageHeadersIter iter;
                    soup_message_headers_iter_init(&iter, headers);
                    const char *name, *value;
                    while (soup_message_headers_iter_next(&iter, &name, &value)) incoming.headers.emplace_back(name, value);
                }
                if (incoming.method != "GET" && incoming.method != "HEAD") incoming.body = read_body(request);
                incoming.view = webkit_uri_scheme_request_get_web_view(request);
                g_object_ref(request);
                auto done = std::make_shared<bool>(false);
                runtime->options_.handler(std::move(incoming), [request, done](SchemeResponse response) {
                    if (*done) return;
                    *done = true;
                    finish(request, std::move(response));
                    g_object_unref(request);
                });
            });
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());

    // Decrypted files must never reach the disk through a download.
    g_signal_connect(context_, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
}

void strip_context_menu(WebKitContextMenu* menu) {
    static constexpr WebKitContextMenuAction refused[] = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,  WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,   WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
    };
    GList* item = webkit_context_menu_get_items(menu);
    while (item) {
        GList* next = item->next;
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(entry);
        if (std::ranges::find(refused, action) != std::ranges::end(refused)) {
            webkit_context_menu_remove(menu, entry);
        } else if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(entry)) {
            strip_context_menu(submenu);
        }
        item = next;
    }
}

WebRuntime::~WebRuntime() { g_object_unref(context_); }

WebKitWebView* WebRuntime::create_view(const ViewOptions& options) {
    auto* kept = new ViewOptions(options);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // The page draws with the DOM and 2D canvases, plays media through its elements and never goes
    // back to a page it left: WebKit need not set up, or keep, what would serve anything else.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Scrolling stays on the page's own thread. The item list changes the height of what it scrolls
    // on most keystrokes of a search, and with a thread of its own for scrolling, each such change
    // waited for that thread to take up the new height: about 25 ms before the frame was done, after
    // any pause in typing. The list builds its rows on the page's thread as it scrolls in any case.
    disable_feature(settings, "ThreadedScrolling");
    if (options_.composite_on_processor) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              options.automation_controlled ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // The view's handlers read its options until it ends, and a lock ends a view every time.
    g_object_set_data_full(G_OBJECT(view), "bryndlemar-view-options", kept,
                           [](gpointer data) { delete static_cast<ViewOptions*>(data); });

    blink_caret_after_input(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), kept);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                         guard_callback([&] {
                             const auto* options = static_cast<const ViewOptions*>(data);
                             // An ending the program asked for is part of a lock that loads the fresh page itself.
                             if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && options->on_process_ended) {
                                 options->on_process_ended(view);
                             }
                         });
                     }),
                     kept);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean {
                         strip_context_menu(menu);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                         webkit_permission_request_deny(request);
                         return TRUE;
                     }),
                     nullptr);
    return view;
}

}  // namespace framework
