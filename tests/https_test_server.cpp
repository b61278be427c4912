/*
 * Runs a small HTTPS server on loopback, with its own certificate authority, on background
 * threads. The constructor creates the certificates, binds a port and starts the accepting thread,
 * which gives each connection a thread of its own. That thread reads one request head, records it,
 * picks a reply from the routes, the fallback or a plain 404, and closes the connection after it.
 * One mutex guards the routes, fallback, recorded requests and connection threads, so replies can
 * be changed while the server runs.
 */
#include "https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace testing_support {
namespace {

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

// The context carries both certificates because a value such as "hash" is computed from the
// certificate's public key, which must therefore be set beforehand. X509_add_ext stores a copy, so
// the extension is freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("bad certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A null issuer makes a self-signed authority; otherwise the result is a server certificate signed
// with issuer_key. The caller owns the returned certificate.
X509* new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Offsets are in seconds from now: valid from an hour ago until a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : certificate;
    if (issuer) {
        add_extension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        // Clients match the host they connect to against these names, so the address that url()
        // returns has to be listed as an IP entry.
        add_extension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(certificate, signer, NID_ext_key_usage, "serverAuth");
    } else {
        add_extension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(certificate, signer, NID_subject_key_identifier, "hash");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (!X509_sign(certificate, issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("signing failed");
    return certificate;
}

// SSL_write takes an int length, so data goes out in pieces of at most 1 MiB: 2.5 MiB takes at
// least three calls. Returns false as soon as a write fails.
bool write_all(SSL* ssl, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        int n = SSL_write(ssl, data.data() + sent, static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 20)));
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

HttpsTestServer::HttpsTestServer(std::filesystem::path ca_file) : ca_file_(std::move(ca_file)) {
    // Clients that give up early (a body over their limit) close while the server still writes.
    std::signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_certificate(ca_key, "Bryndlemar test authority", nullptr, nullptr, 1);
    EVP_PKEY* server_key = new_key();
    X509* server = new_certificate(server_key, "127.0.0.1", ca, ca_key, 2);

    FILE* out = std::fopen(ca_file_.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write the CA file");
    PEM_write_X509(out, ca);
    std::fclose(out);

    // The context takes its own references to the certificate and key, which is why the local ones
    // can be freed below.
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, server);
    SSL_CTX_use_PrivateKey(context, server_key);
    context_ = context;
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so the system picks a free one; getsockname then reads it back
    // for url().
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since serve() and answer() use the listener and the TLS context.
    acceptor_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
    // Set before the shutdown below wakes accept4, so that serve() sees the flag and returns
    // instead of retrying.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no thread adds to connections_, so the loop below can walk it
    // without the mutex.
    acceptor_.join();
    ::close(listener_);
    // Connection threads use the TLS context, so they must all finish before it is freed.
    for (auto& connection : connections_) connection.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void HttpsTestServer::route(const std::string& path, HttpsReply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
}

void HttpsTestServer::set_fallback(std::function<HttpsReply(const HttpsRequest&)> fallback) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(fallback);
}

std::string HttpsTestServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpsRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsTestServer::serve() {
    while (!stopping_) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, client] { answer(client); });
    }
}

void HttpsTestServer::answer(int client) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, client);
    std::string head;
    if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        // The blank line may be split between two reads, so the whole head is searched each time.
        // A request body is not waited for.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
        HttpsRequest request;
        auto line_end = head.find("\r\n");
        auto request_line = head.substr(0, line_end);
        auto first = request_line.find(' ');
        auto second = request_line.find(' ', first + 1);
        // For "GET /feed HTTP/1.1" the spaces are at 3 and 9, so this takes 5 characters from 4:
        // "/feed". A query string stays part of the path and must be in the route's key too.
        request.path = request_line.substr(first + 1, second - first - 1);
        for (std::size_t at = line_end + 2; at < head.size();) {
            auto end = head.find("\r\n", at);
            // An empty line, where the next line break starts at once, ends the headers.
            if (end == std::string::npos || end == at) break;
            auto line = head.substr(at, end - at);
            if (auto colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                // A repeated header keeps only its last value.
                request.headers[name] = value;
            }
            at = end + 2;
        }
        HttpsReply reply{.status = 404, .body = "not here", .headers = {}};
        {
            std::lock_guard lock(mutex_);
            // Recorded before any delay or hang-up, so requests() also shows requests that got no
            // answer.
            requests_.push_back(request);
            if (auto found = routes_.find(request.path); found != routes_.end()) {
                reply = found->second;
            } else if (fallback_) {
                // The fallback runs with mutex_ held, so it must not call route(), set_fallback()
                // or requests() on this server: that would deadlock.
                reply = fallback_(request);
            }
        }
        if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        if (reply.hang_up) {
            SSL_free(ssl);
            ::close(client);
            return;
        }
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
        // An announced length, even 0, takes precedence over close_delimited and suppresses the
        // body.
        if (reply.announce_length >= 0) {
            response += "Content-Length: " + std::to_string(reply.announce_length) + "\r\n";
        } else if (!reply.close_delimited && reply.status != 204) {
            response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        response += "Connection: close\r\n\r\n";
        const bool body = reply.announce_length < 0 && reply.status != 204;
        if (body && reply.trickle_bytes > 0) {
            bool open = write_all(ssl, response);
            // A 10-byte body with trickle_bytes of 4 goes out as 4, 4 and 2 bytes. Checking
            // stopping_ before each piece spares the destructor from waiting for the whole body.
            for (std::size_t at = 0; open && at < reply.body.size() && !stopping_; at += reply.trickle_bytes) {
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.trickle_interval_ms));
                open = write_all(ssl, reply.body.substr(at, reply.trickle_bytes));
            }
        } else {
            if (body) response += reply.body;
            write_all(ssl, response);
        }
        // Sends the TLS closing alert, which lets a client tell the end of a close-delimited body
        // from a cut connection.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(client);
}

}  // namespace testing_support
