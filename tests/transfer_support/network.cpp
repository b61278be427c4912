#include "network.h"

#include <sched.h>

#include <cstdlib>
#include <thread>

namespace test_net {
namespace {

bool private_network = false;

}  // namespace

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool make_pair() {
    // A pair whose other end was in a namespace that is going away may linger for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (run("ip link add hostif type veth peer name phoneif")) {
            return run("ip addr add 10.213.7.1/24 dev hostif") && run("ip addr add 10.213.7.2/24 dev phoneif") &&
                   run("ip link set hostif up") && run("ip link set phoneif up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    private_network = run("ip link set lo up") && make_pair();
    return private_network;
}

bool available() { return private_network; }

void without_network(const std::function<void()>& fn) {
    std::thread([&fn] {
        // Namespaces belong to threads: this one alone moves.
        if (unshare(CLONE_NEWNET) == 0) fn();
    }).join();
}

}  // namespace test_net
