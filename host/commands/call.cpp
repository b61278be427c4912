/*
 * Joins the argument readers to the answer of one command call: a successful read gives the value,
 * a failed one answers the call with the refusal text and gives nothing. The arguments are parsed
 * on the first read, or earlier through parse_arguments(), and kept in args_ for later ones. A
 * body that gets an empty result must return without answering, because the call has its answer by
 * then. Answers leave through the invocation's resolver, as JSON text or as raw bytes.
 */
#include "call.h"

#include "framework/ipc_codec.h"

namespace host {

Call::Call(App& app, framework::Invocation invocation) : app_(&app), invocation_(std::move(invocation)) {}

Arguments& Call::arguments() {
    // get_if gives null for a byte body, which is how Arguments learns to refuse every named read.
    if (!args_) args_.emplace(invocation_.name, std::get_if<std::string>(&invocation_.payload));
    return *args_;
}

template <class T>
std::optional<T> Call::answered(Arguments::Read<T> read) {
    // When T is itself an optional, a key left out still gives an engaged outer value, so it
    // cannot be mistaken for a refusal.
    if (read) return std::move(*read);
    fail_text(read.error());
    return std::nullopt;
}

std::optional<std::string> Call::text(std::string_view key) { return answered(arguments().text(key)); }

std::optional<framework::SecretString> Call::secret_text(std::string_view key) {
    auto text = answered(arguments().take_text(key));
    // The JSON reader kept the text on this thread's stack, in frames that are gone now.
    framework::scrub_stack();
    // Tested after the scrub, so that a refused read is followed by one too.
    if (!text) return std::nullopt;
    return framework::SecretString(std::move(*text));
}

std::optional<std::optional<std::string>> Call::optional_text(std::string_view key) {
    return answered(arguments().optional_text(key));
}

std::optional<nlohmann::ordered_json> Call::values(std::string_view key) { return answered(arguments().take_values(key)); }

std::optional<std::uint64_t> Call::u64(std::string_view key) { return answered(arguments().u64(key)); }

std::optional<std::optional<std::uint64_t>> Call::optional_u64(std::string_view key) {
    return answered(arguments().optional_u64(key));
}

std::optional<bool> Call::optional_flag(std::string_view key) { return answered(arguments().optional_flag(key)); }

std::optional<std::uint32_t> Call::u32(std::string_view key) { return answered(arguments().u32(key)); }

std::shared_ptr<framework::Channel> Call::channel(std::string_view key) {
    auto handle = answered(arguments().channel_handle(key));
    if (!handle) return nullptr;
    auto channel = framework::IpcTransport::channel_for(invocation_, *handle);
    // Whether the handle names a channel is known only after the read, so this refusal is built
    // here, in the readers' form.
    if (!channel) fail_text(arguments().refusal(key, "invalid value: expected a channel"));
    return channel;
}

bool Call::has_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(invocation_.payload); }

std::vector<std::uint8_t> Call::take_bytes() {
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&invocation_.payload);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>();
}

WebKitWebView* Call::view() const { return invocation_.view ? invocation_.view->get() : nullptr; }

void Call::ok(const nlohmann::json& value) { invocation_.resolver.ok_json(framework::json_text(value)); }
void Call::ok_ordered(const nlohmann::ordered_json& value) { invocation_.resolver.ok_json(framework::json_text(value)); }
// Sent as it is, so the caller has to pass valid JSON.
void Call::ok_json_text(std::string json) { invocation_.resolver.ok_json(std::move(json)); }
void Call::ok_bytes(std::vector<std::uint8_t> bytes) { invocation_.resolver.ok_bytes(std::move(bytes)); }
void Call::fail(const store::DbError& error) { invocation_.resolver.err_json(framework::json_text(error.to_json())); }
void Call::fail_text(std::string_view text) { invocation_.resolver.err_json(framework::json_string(text)); }

}  // namespace host
