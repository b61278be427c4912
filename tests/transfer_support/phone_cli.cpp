// The phone as a separate process, for the whole-program tests and the benchmark.
//
//   transfer_phone send --code CODE --file PATH [--vault-id ID] [--copy-id ID] [--key TEXT]
//                       [--versions 1,2] [--window BYTES] [--pause-at BYTES] [--auto-confirm]
//   transfer_phone raw --address A.B.C.D --port N --file PATH
//
// `send` reports on standard output, a line each: "number <six digits>" after the handshake,
// "confirmed" when the desktop's confirmation arrives, "accept <from>", "paused <bytes>",
// "sent <bytes>" after END, and at the end one of "done", "cancel", "failed" or "closed". It
// reads commands from standard input: "confirm" (the phone's user confirms; --auto-confirm does
// it at once) and "continue" (after a pause). `raw` writes the file's bytes as they are on a
// plain TCP connection and closes it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "phone.h"

namespace {

using test_phone::Kind;

std::map<std::string, std::string> options(int argc, char** argv) {
    std::map<std::string, std::string> found;
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (!name.starts_with("--")) continue;
        name = name.substr(2);
        if (name == "auto-confirm") {
            found[name] = "1";
        } else if (i + 1 < argc) {
            found[name] = argv[++i];
        }
    }
    return found;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A line from standard input, waiting at most timeout; "" on timeout, "eof" at its end.
std::string read_command(int timeout_ms) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, timeout_ms) <= 0) return "";
    std::string line;
    if (!std::getline(std::cin, line)) return "eof";
    return line;
}

const char* ending(Kind kind) {
    switch (kind) {
        case Kind::Done: return "done";
        case Kind::Cancel: return "cancel";
        case Kind::Failed: return "failed";
        default: return nullptr;
    }
}

int send(std::map<std::string, std::string> args) {
    auto phone = test_phone::Phone::connect(args["code"]);
    if (!phone) {
        say("error " + phone.error());
        return 2;
    }
    std::vector<std::uint8_t> versions;
    std::stringstream list(args.count("versions") ? args["versions"] : "1,2");
    for (std::string item; std::getline(list, item, ',');) versions.push_back(static_cast<std::uint8_t>(std::stoi(item)));
    auto reply = phone->handshake(versions);
    if (!reply) {
        say("error " + reply.error());
        return 2;
    }
    say("number " + phone->number());

    // Both confirmations, whichever comes first.
    bool confirmed_here = args.count("auto-confirm") > 0;
    bool desktop_confirmed = false;
    if (confirmed_here) phone->send(Kind::Confirm);
    while (!confirmed_here || !desktop_confirmed) {
        auto next = phone->receive(std::chrono::milliseconds(0));
        if (next.status == test_phone::Next::Status::Message) {
            if (next.message.kind == Kind::Confirm) {
                desktop_confirmed = true;
                say("confirmed");
            } else if (const char* end = ending(next.message.kind)) {
                say(end);
                return 1;
            }
            continue;
        }
        if (next.status != test_phone::Next::Status::Timeout) {
            say("closed");
            return 1;
        }
        auto command = read_command(20);
        if (command == "confirm" && !confirmed_here) {
            confirmed_here = true;
            phone->send(Kind::Confirm);
        }
    }

    auto backup = test_phone::file_backup(args["file"]);
    if (!backup.read) {
        say("error cannot read " + args["file"]);
        return 2;
    }
    if (args.count("vault-id")) backup.vault_id = args["vault-id"];
    if (args.count("copy-id")) backup.copy_id = args["copy-id"];
    if (args.count("key")) backup.key = args["key"];
    test_phone::SendOptions send_options;
    send_options.version = (*reply)[0];
    if (args.count("window")) send_options.window = std::stoull(args["window"]);
    // A pause holds the sending after that many bytes until "continue", watching the connection.
    const std::uint64_t pause_at = args.count("pause-at") ? std::stoull(args["pause-at"]) : 0;
    bool paused = false;
    send_options.on_sent = [&](std::uint64_t sent) {
        if (pause_at == 0 || paused || sent < pause_at) return true;
        paused = true;
        say("paused " + std::to_string(sent));
        for (;;) {
            if (phone->hung_up(std::chrono::milliseconds(20))) return false;
            if (read_command(0) == "continue") return true;
        }
    };
    send_options.timeout = std::chrono::milliseconds(60'000);
    auto result = test_phone::send_backup(*phone, backup, send_options);
    if (result.accepted) say("accept " + std::to_string(result.from));
    if (!result.ended) {
        say(result.accepted ? "closed" : "error " + result.error);
        return 1;
    }
    say("sent " + std::to_string(result.sent));
    for (;;) {
        auto next = phone->receive(std::chrono::milliseconds(60'000));
        if (next.status != test_phone::Next::Status::Message) {
            say("closed");
            return 1;
        }
        if (const char* end = ending(next.message.kind)) {
            say(end);
            return next.message.kind == Kind::Done ? 0 : 1;
        }
    }
}

int raw(std::map<std::string, std::string> args) {
    transfer::Ipv4 address{};
    if (std::sscanf(args["address"].c_str(), "%hhu.%hhu.%hhu.%hhu", &address[0], &address[1], &address[2], &address[3]) != 4) {
        return 2;
    }
    auto socket = transfer::Socket::connect(address, static_cast<std::uint16_t>(std::stoi(args["port"])),
                                            std::chrono::milliseconds(3000));
    auto backup = test_phone::file_backup(args["file"]);
    if (!socket || !backup.read) return 2;
    std::vector<std::uint8_t> piece(transfer::kMaxDataBody);
    for (std::uint64_t at = 0; at < backup.size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), backup.size - at));
        backup.read(at, std::span(piece).first(n));
        if (!socket->write_all(std::span(piece).first(n))) return 1;
        at += n;
    }
    socket->shutdown_both();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: transfer_phone send|raw --option value ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "send") return send(options(argc, argv));
    if (mode == "raw") return raw(options(argc, argv));
    std::fprintf(stderr, "transfer_phone: unknown mode %s\n", mode.c_str());
    return 2;
}
