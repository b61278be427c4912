// Test helper: an HTTPS update feed on 127.0.0.1 for the whole-program tests.
//
//   update_feed <ca file> <routes file>
//
// Writes the certificate authority the program must trust to <ca file>, prints "port <n>", and
// serves until its standard input closes. The routes file is read at every request:
//   {"/desktop/latest.json": {"status": 200, "file": "/path", "delayMs": 0, "hangUp": false,
//                             "trickle": {"bytes": 16, "everyMs": 2000}}, ...}
// "file" gives the body (else "body", a text); "hangUp" closes the connection without an answer;
// "trickle" sends the body a few bytes at a time.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "https_test_server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: update_feed <ca file> <routes file>\n");
        return 2;
    }
    const std::string routes_file = argv[2];
    testing_support::HttpsTestServer server(argv[1]);
    server.set_fallback([routes_file](const testing_support::HttpsRequest& request) {
        testing_support::HttpsReply reply{.status = 404, .body = "not here", .headers = {}};
        std::ifstream in(routes_file);
        auto routes = nlohmann::json::parse(in, nullptr, false);
        if (!routes.is_object() || !routes.contains(request.path)) return reply;
        const auto& route = routes[request.path];
        reply.status = route.value("status", 200);
        reply.delay_ms = route.value("delayMs", 0);
        reply.hang_up = route.value("hangUp", false);
        if (auto trickle = route.find("trickle"); trickle != route.end() && trickle->is_object()) {
            reply.trickle_bytes = trickle->value("bytes", std::size_t{0});
            reply.trickle_interval_ms = trickle->value("everyMs", 0);
        }
        if (route.contains("file")) {
            std::ifstream body(route["file"].get<std::string>(), std::ios::binary);
            reply.body.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
        } else {
            reply.body = route.value("body", "");
        }
        return reply;
    });
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
