// Shared pieces of the tests that drive a real web view: running the main loop until something
// holds, and a script's result read back from the page.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace test_support {

// Runs the main loop until `done`; false past a deadline that only a hang reaches, never a result
// of timing. A web process's start alone has taken 28 s with every core busy: the GL driver it
// loads pins its thread to each core in turn to learn their caches.
inline bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
}

// The script's result in view as text, "!" and the message for an error.
inline std::string evaluate(WebKitWebView* view, const std::string& script) {
    struct Answer {
        bool done = false;
        std::string text;
    } answer;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* answer = static_cast<Answer*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                answer->text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                answer->text = std::string("!") + (error ? error->message : "");
            }
            if (error) g_error_free(error);
            answer->done = true;
        },
        &answer);
    EXPECT_TRUE(run_until([&] { return answer.done; })) << script;
    return answer.text;
}

}  // namespace test_support
