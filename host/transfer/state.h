// What the user sees of a receive session: its phase with that phase's fields, in the JSON form
// the page reads (phase first, the fields in a fixed order).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace transfer {

// Why a session failed, as the page is told.
enum class Reason { Expired, Handshake, Version, Cancelled, Closed, Protocol, Failed, Attempts };
std::string_view to_string(Reason reason);

struct Waiting {
    std::string code;
    std::uint64_t expires_at = 0;  // ms since the Unix epoch
};
struct Confirm {
    std::string number;
    bool confirmed_here = false;
};
struct Preparing {};
struct Transferring {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool resumed = false;
    bool restarted = false;
};
struct Received {};
struct Done {};
struct Failed {
    Reason reason = Reason::Failed;
    bool can_resume = false;
};

struct TransferState {
    std::variant<Waiting, Confirm, Preparing, Transferring, Received, Done, Failed> phase;

    // Done and failed are final: nothing follows them.
    bool is_final() const { return std::holds_alternative<Done>(phase) || std::holds_alternative<Failed>(phase); }
    nlohmann::ordered_json to_json() const;
};

// Publishes a state; called from any thread, sometimes with a session's lock held, so it must
// only hand the state on (never wait for another thread or call back into the session).
using Emitter = std::function<void(const TransferState&)>;

}  // namespace transfer
