// The one web context of the program: the app scheme that serves the page, where the page's
// storage lives, and web views created with the program's rules attached.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace framework {

struct SchemeRequest {
    std::string method;  // "GET", "POST"
    std::string path;    // URL path without query or fragment
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    WebKitWebView* view = nullptr;  // the view that asked, if any
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::uint8_t> body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Called on the main thread. respond may be called later, but only on the main thread, once.
using SchemeHandler = std::function<void(SchemeRequest request, std::function<void(SchemeResponse)> respond)>;

struct WebRuntimeOptions {
    std::string scheme;
    std::filesystem::path data_directory;   // local storage and other lasting website data
    std::filesystem::path cache_directory;  // disposable caches
    SchemeHandler handler;
    bool automation_allowed = false;
    // Layers put together by the processor rather than through GL (see renderer_env.h).
    bool composite_on_processor = false;
};

struct ViewOptions {
    // Asked before every navigation of the view and its frames; false cancels it quietly.
    std::function<bool(const char* uri)> allow_navigation;
    // Called when the view's content process ends without having been asked to (it crashed, was
    // killed, or ran out of memory); the view then keeps its last frame until something reloads it.
    std::function<void(WebKitWebView* view)> on_process_ended;
    bool developer_extras = false;
    bool console_to_stdout = false;
    bool automation_controlled = false;
};

// Removes the context menu's entries that would write what the page shows to disk or show it
// outside the window: downloads, "open in new window" and the inspector.
void strip_context_menu(WebKitContextMenu* menu);

class WebRuntime {
public:
    explicit WebRuntime(WebRuntimeOptions options);
    ~WebRuntime();
    WebRuntime(const WebRuntime&) = delete;
    WebRuntime& operator=(const WebRuntime&) = delete;

    WebKitWebContext* context() const { return context_; }

    // A new view in this context with its own content manager. Requests for new windows,
    // permissions and downloads are refused.
    WebKitWebView* create_view(const ViewOptions& options);

private:
    WebRuntimeOptions options_;
    WebKitWebContext* context_ = nullptr;
};

}  // namespace framework
