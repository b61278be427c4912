// The network tests' entry: into a private network first, while the process has one thread.
#include <gtest/gtest.h>

#include "network.h"

int main(int argc, char** argv) {
    test_net::enter_private_network();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
