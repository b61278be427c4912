// The bodies of the transfer and link commands, apart from how the page calls them: each gives
// the command's JSON result or its short error text.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db_error.h"
#include "store/picked_file.h"
#include "transfer/code.h"
#include "transfer/link.h"
#include "transfer/receiver.h"

namespace transfer {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// What the transfer commands need of the program around them.
struct TransferEnv {
    std::function<std::expected<std::filesystem::path, store::DbError>()> data_dir;
    InterfaceLister interfaces = system_interfaces;
    TransferTimeouts timeouts{};
    Emitter emitter;
};

CommandResult transfer_start(TransferHolder& holder, const TransferEnv& env);
CommandResult transfer_state(TransferHolder& holder);
CommandResult transfer_confirm(TransferHolder& holder);
CommandResult transfer_cancel(TransferHolder& holder);
// {"key", "vaultId", "size"}; the received file becomes the picked backup file.
CommandResult transfer_open_received(TransferHolder& holder, store::PickedFile& picked);
CommandResult transfer_finish(TransferHolder& holder, store::PickedFile& picked, std::string_view outcome);

// {"port", "addresses"}; a link open before is closed.
CommandResult link_listen(LinkHolder& holder, const InterfaceLister& interfaces, LinkSink sink);
// The current link for a send: "busy" or "closed" when there is none to use.
std::expected<std::shared_ptr<Link>, std::string> link_for_send(LinkHolder& holder);
// Closes the current link; with a peer, only while that peer is the link's: a page's session that
// ends after a newer link replaced its own closes nothing.
CommandResult link_close(LinkHolder& holder, std::optional<std::uint64_t> peer = std::nullopt);
// Lets the current link's peer go when its handshake failed; the link waits for the next.
CommandResult link_refuse(LinkHolder& holder, std::uint64_t peer);

}  // namespace transfer
