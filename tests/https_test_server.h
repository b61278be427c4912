// An HTTPS server on 127.0.0.1 for the updater's tests, with a certificate authority of its own
// made at start (its certificate written to a file for the client to trust). Each path answers
// with a fixed reply; requests are recorded.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpsReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;
    // No Content-Length: the body ends when the connection closes.
    bool close_delimited = false;
    // Announce this Content-Length but send no body at all.
    long long announce_length = -1;
    // Close the connection without any answer.
    bool hang_up = false;
    // Send the body this many bytes at a time, waiting trickle_interval_ms before each piece.
    std::size_t trickle_bytes = 0;
    int trickle_interval_ms = 0;
};

struct HttpsRequest {
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
};

class HttpsTestServer {
public:
    // ca_file: where the certificate authority's certificate is written.
    explicit HttpsTestServer(std::filesystem::path ca_file);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Paths without a reply go to the fallback, or answer 404.
    void route(const std::string& path, HttpsReply reply);
    void set_fallback(std::function<HttpsReply(const HttpsRequest&)> fallback);

    std::string url(const std::string& path) const;
    int port() const { return port_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    std::vector<HttpsRequest> requests() const;

private:
    void serve();
    void answer(int client);

    std::filesystem::path ca_file_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, HttpsReply> routes_;
    std::function<HttpsReply(const HttpsRequest&)> fallback_;
    std::vector<HttpsRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace testing_support
