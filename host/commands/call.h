// One admitted command call as its body sees it: the named arguments, read with the exact
// refusal texts, the raw body and headers, and the answer in the command's error form.
#pragma once

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arguments.h"
#include "framework/ipc_transport.h"
#include "framework/secret.h"
#include "store/db_error.h"

namespace host {

struct App;

class Call {
public:
    Call(App& app, framework::Invocation invocation);
    Call(Call&&) = default;
    Call& operator=(Call&&) = delete;

    App& app() const { return *app_; }
    // Parses the JSON arguments now, on this thread, rather than at the first read.
    void parse_arguments() { (void)arguments(); }
    const std::string& name() const { return invocation_.name; }

    // Named arguments. On a missing or mistyped value the call is refused with
    // "invalid args `<key>` for command `<name>`: <why>" and the reader gives nothing; the body
    // then returns without running.
    std::optional<std::string> text(std::string_view key);
    std::optional<framework::SecretString> secret_text(std::string_view key);
    // A missing key and null both give an empty inner optional.
    std::optional<std::optional<std::string>> optional_text(std::string_view key);
    std::optional<nlohmann::ordered_json> values(std::string_view key);
    std::optional<std::uint64_t> u64(std::string_view key);
    // A missing key and null both give an empty inner optional.
    std::optional<std::optional<std::uint64_t>> optional_u64(std::string_view key);
    // A missing key and null both give false.
    std::optional<bool> optional_flag(std::string_view key);
    std::optional<std::uint32_t> u32(std::string_view key);
    std::shared_ptr<framework::Channel> channel(std::string_view key);

    // The raw body, when the page sent bytes.
    bool has_bytes() const;
    std::vector<std::uint8_t> take_bytes();
    std::optional<std::string_view> header(std::string_view name) const { return invocation_.header(name); }

    // The calling view, held; null when it is gone. Main thread only; release with g_object_unref.
    WebKitWebView* view() const;

    void ok(const nlohmann::json& value);
    void ok_ordered(const nlohmann::ordered_json& value);  // keeps the key order as built
    void ok_json_text(std::string json);                    // a value already written as JSON text
    void ok_bytes(std::vector<std::uint8_t> bytes);
    void fail(const store::DbError& error);
    // A bare text: short codes ("failed", "no_access") and human-readable texts alike.
    void fail_text(std::string_view text);

private:
    Arguments& arguments();
    // The value, or nothing after refusing the call with the reader's text.
    template <class T>
    std::optional<T> answered(Arguments::Read<T> read);

    App* app_;
    framework::Invocation invocation_;
    std::optional<Arguments> args_;
};

}  // namespace host
