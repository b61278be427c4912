// The running phone transfer: the handle of one receive session with its start and the local
// user's operations, and the one session the program holds.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/guarded.h"
#include "framework/secret.h"
#include "transfer/session.h"

namespace transfer {

struct StartError {
    enum class Kind { NoNetwork, Failed } kind;
    std::string text;  // stays on the host
};

// The received file, handed out once per session.
struct ReceivedCopy {
    std::filesystem::path path;
    framework::SecretString key;
    std::string vault_id;
};

class Receiver {
public:
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    // Binds the listener, makes the keys and the code, publishes the waiting state and starts the
    // session thread.
    static std::expected<std::shared_ptr<Receiver>, StartError> start(const std::filesystem::path& staging_dir,
                                                                       const std::vector<Ipv4>& addresses,
                                                                       const TransferTimeouts& timeouts, Emitter emitter);

    TransferState state() const;
    void confirm();
    // The user gave up: a received file is discarded, anything earlier fails and the phone is told.
    void cancel();
    // The user session locks: a transfer under way ends resumably, a received file waits.
    void suspend();
    // The user's decision on the received file; a session not yet received is cancelled rather
    // than left running beside the next one.
    void finish(FinishOutcome outcome);
    std::optional<ReceivedCopy> take_received();

private:
    std::shared_ptr<Core> core_;
};

struct TransferHolder : framework::Guarded<std::shared_ptr<Receiver>> {};

}  // namespace transfer
