// What a phone sends before and during a transfer: a byte stream cut into frames, message bodies
// (OFFER, END, KEY) and the handshake's version payload, and the transfer code text a test phone
// reads. The input is split into reads at places it chooses itself, so frames arrive cut anywhere.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "transfer/code.h"
#include "transfer/messages.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

void check_body(std::span<const std::uint8_t> body) {
    for (int version : {1, 2}) {
        if (auto offer = transfer::parse_offer(body, version)) {
            require(!offer->offer.vault_id.empty());
            require(offer->offer.bytes >= 1);
            require(version >= 2 || offer->offer.copy_id.empty());
        }
    }
    (void)transfer::parse_end(body);
    if (transfer::valid_key(body)) require(body.size() >= 16 && transfer::valid_utf8(body));
    const int chosen = transfer::choose_version(body);
    require(chosen >= 0 && chosen <= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of each read, the rest is the stream.
    const std::size_t step = data[0] % 64 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    transfer::FrameReader reader;
    std::size_t framed = 0;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        reader.append(stream.subspan(at, std::min(step, stream.size() - at)));
        while (auto frame = reader.next()) {
            require(frame->size() <= transfer::kMaxFrame);
            framed += 2 + frame->size();
            check_body(*frame);
        }
    }
    // Every byte is either in a frame already given out or still waiting.
    require(framed + reader.pending() == stream.size());

    const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
    if (auto code = transfer::decode(text)) require(!code->addresses.empty());
    return 0;
}
