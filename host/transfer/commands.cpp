/*
 * Carries out the transfer and link commands on two holders, each keeping at most one current
 * session, and answers with JSON, a link or a short error text. The transfer commands keep the
 * holder locked while they work on the receiver, so no two of them act on it at once, and a
 * session that ends is taken out of the holder first. Closing or refusing the current link instead
 * happens after the holder's lock is released. A successful start of either kind ends the session
 * before it.
 */
#include "transfer/commands.h"

#include <sodium.h>

namespace transfer {
namespace {

constexpr std::string_view kFailed = "failed";

std::unexpected<std::string> failed() { return std::unexpected(std::string(kFailed)); }

}  // namespace

CommandResult transfer_start(TransferHolder& holder, const TransferEnv& env) {
    auto held = holder.lock();
    if (held.poisoned()) return failed();
    // Two starts cannot interleave: the holder stays locked across the old session's end and the
    // new one's start.
    if (auto old = std::exchange(*held, nullptr)) old->cancel();
    // From here on a failure leaves the holder empty: the old session is already cancelled, and
    // nothing is stored until the new one has started.
    if (!env.data_dir) return failed();
    auto data = env.data_dir();
    if (!data) return failed();
    auto started = Receiver::start(*data / kStagingFolder, local_addresses(env.interfaces), env.timeouts, env.emitter);
    if (!started) {
        if (started.error().kind == StartError::Kind::NoNetwork) return std::unexpected(std::string("no-network"));
        return failed();
    }
    // Read before the move below, after which started no longer has the receiver to ask.
    auto state = (*started)->state();
    *held = std::move(*started);
    return state.to_json();
}

CommandResult transfer_state(TransferHolder& holder) {
    auto held = holder.lock();
    if (held.poisoned()) return failed();
    // No session is not an error: it gives JSON null, while a poisoned holder gives "failed".
    if (!*held) return nlohmann::ordered_json(nullptr);
    return (*held)->state().to_json();
}

CommandResult transfer_confirm(TransferHolder& holder) {
    auto held = holder.lock();
    if (held.poisoned()) return failed();
    if (*held) (*held)->confirm();
    return nlohmann::ordered_json(nullptr);
}

CommandResult transfer_cancel(TransferHolder& holder) {
    auto held = holder.lock();
    if (held.poisoned()) return failed();
    if (auto receiver = std::exchange(*held, nullptr)) receiver->cancel();
    return nlohmann::ordered_json(nullptr);
}

CommandResult transfer_open_received(TransferHolder& holder, store::PickedFile& picked) {
    auto held = holder.lock();
    if (held.poisoned() || !*held) return failed();
    auto copy = (*held)->take_received();
    if (!copy) return failed();
    // The session stays in the holder after this, so transfer_finish can still end it with an
    // outcome.
    auto registered = picked.register_file(copy->path);
    if (!registered) return failed();
    nlohmann::ordered_json received;
    received["key"] = std::string(copy->key.view());
    received["vaultId"] = copy->vault_id;
    received["size"] = registered->size;
    return received;
}

CommandResult transfer_finish(TransferHolder& holder, store::PickedFile& picked, std::string_view outcome) {
    // Matched exactly: "saved" and "cancelled" are recognised, and any other text, "Saved"
    // included, counts as Failed.
    const FinishOutcome decision = outcome == "saved"       ? FinishOutcome::Saved
                                   : outcome == "cancelled" ? FinishOutcome::Cancelled
                                                            : FinishOutcome::Failed;
    // The picked file's lock is never held with the holder's.
    picked.forget();
    auto held = holder.lock();
    if (held.poisoned()) return failed();
    if (auto receiver = std::exchange(*held, nullptr)) receiver->finish(decision);
    return nlohmann::ordered_json(nullptr);
}

CommandResult link_listen(LinkHolder& holder, const InterfaceLister& interfaces, LinkSink sink) {
    // Checked before the old link is touched, so "no-wifi" leaves a current link running.
    auto addresses = local_addresses(interfaces);
    if (addresses.empty()) return std::unexpected(std::string("no-wifi"));
    if (auto old = holder.take()) old->close();
    auto listening = Link::listen(std::move(sink));
    if (!listening) return std::unexpected(listening.error());
    auto& [link, port] = *listening;
    std::shared_ptr<Link> other;
    {
        auto held = holder.lock();
        if (held.poisoned()) {
            // The link's thread holds a shared pointer of its own, so dropping this one would
            // leave it listening.
            link->close();
            return std::unexpected(std::string("busy"));
        }
        other = std::exchange(*held, link);
    }
    // A link another call stored meanwhile gives way to this one.
    if (other) other->close();
    nlohmann::ordered_json info;
    info["port"] = port;
    info["addresses"] = nlohmann::ordered_json::array();
    for (const auto& address : addresses) info["addresses"].push_back(to_string(address));
    return info;
}

std::expected<std::shared_ptr<Link>, std::string> link_for_send(LinkHolder& holder) {
    auto held = holder.lock();
    if (held.poisoned()) return std::unexpected(std::string("busy"));
    if (!*held) return std::unexpected(std::string("closed"));
    // A copy of the shared pointer, so the link outlives a replacement in the holder while the
    // caller sends.
    return *held;
}

CommandResult link_close(LinkHolder& holder, std::optional<std::uint64_t> peer) {
    std::shared_ptr<Link> link;
    {
        auto held = holder.lock();
        if (held.poisoned()) return nlohmann::ordered_json(nullptr);
        link = *held;
    }
    // The link's own lock is never taken with the holder's.
    if (!link || !link->close(peer)) return nlohmann::ordered_json(nullptr);
    auto held = holder.lock();
    // The holder was unlocked during the close, so a newer link may be stored by now; only the one
    // just closed is removed.
    if (!held.poisoned() && *held == link) held->reset();
    return nlohmann::ordered_json(nullptr);
}

CommandResult link_refuse(LinkHolder& holder, std::uint64_t peer) {
    std::shared_ptr<Link> link;
    {
        auto held = holder.lock();
        if (!held.poisoned()) link = *held;
    }
    // The link stays in the holder, since after a refusal it goes on to accept the next peer.
    if (link) link->refuse(peer);
    return nlohmann::ordered_json(nullptr);
}

}  // namespace transfer
