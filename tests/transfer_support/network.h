// A network of the tests' own: the test process moves into a network namespace it creates, with
// loopback and a pair of linked interfaces, so nothing a test binds or dials reaches the
// machine's real network.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "transfer/code.h"

namespace test_net {

inline constexpr transfer::Ipv4 kHostAddress{10, 213, 7, 1};
inline constexpr transfer::Ipv4 kPhoneAddress{10, 213, 7, 2};

// Before any thread starts (the namespace is inherited by threads made later). Needs root; false
// when the namespace cannot be made, and the network tests then skip.
bool enter_private_network();
// The pair hostif (10.213.7.1) and phoneif (10.213.7.2), made again after a test moved one end away.
bool make_pair();
bool available();

// Runs fn on a thread that lives in a namespace of its own with nothing but a loopback that is
// down: a machine without any network.
void without_network(const std::function<void()>& fn);

// Runs a shell command in this process's namespace; true when it succeeds.
bool run(const std::string& command);

}  // namespace test_net

// Skips the current test when the private network could not be made.
#define REQUIRE_TEST_NETWORK()                                                        \
    do {                                                                              \
        if (!test_net::available()) GTEST_SKIP() << "needs root for a private network"; \
    } while (0)
