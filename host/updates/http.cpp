/*
 * Fetches one HTTPS address into memory with libcurl, within limits on size, time and redirects.
 * https_get checks the request, sets the options and runs the transfer, during which libcurl calls
 * collect for each piece of the body and, if a progress rule is set, watch_progress. Those
 * callbacks can only abort, so they leave a flag in Sink or Watch that https_get reads afterwards
 * to name the failure. Both structs live on its stack and must outlast the transfer.
 */
#include "updates/http.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>

namespace host::updates {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves less than a byte a second for this long has stalled.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;

struct Sink {
    CURL* curl;
    std::vector<std::uint8_t>* body;
    std::size_t limit;
    bool too_large = false;
};

// Any return value other than the number of bytes offered makes libcurl stop with a write error;
// too_large records that the limit was the cause.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    // Compares with the room left, which cannot wrap because the body never grows past the limit.
    // With a limit of 100 and 90 held, 10 more bytes fit and 11 are refused.
    if (bytes > sink->limit - sink->body->size()) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    if (sink->body->empty()) {
        // One allocation for a package of announced size, rather than doubling up to twice its size.
        curl_off_t announced = -1;
        // The announced size comes from the server, so it is used only when positive and within
        // the limit; otherwise the vector grows as data arrives.
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
            static_cast<std::uint64_t>(announced) <= sink->limit) {
            sink->body->reserve(static_cast<std::size_t>(announced));
        }
    }
    sink->body->insert(sink->body->end(), data, data + bytes);
    return bytes;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A peer that closes while TLS still writes raises SIGPIPE in the writing thread, which would end
// the program: the signal is held back in this thread for the request and then discarded.
class SigpipeHeld {
public:
    // Notes whether a SIGPIPE was already pending before the request, so that the destructor can
    // tell it from one raised during it.
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        // A signal that was pending beforehand belongs to someone else and is left in place.
        // Otherwise the zero timeout makes sigtimedwait take what is pending without waiting.
        if (!was_pending_) {
            timespec none{};
            while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
            }
        }
        // Must come last: unblocking while a SIGPIPE is still pending would deliver it.
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool was_pending_ = false;
};

struct Watch {
    ProgressWatch rule;
    bool broken = false;
};

// Asks the rule whether the bytes received so far are enough for the time passed. The broken flag
// is needed because libcurl reports only that a callback aborted.
int watch_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* watch = static_cast<Watch*>(user);
    if (watch->rule.keeps_up(static_cast<std::uint64_t>(received), ProgressWatch::Clock::now())) return 0;
    watch->broken = true;
    return 1;  // aborts the transfer
}

void init_once() {
    // The global set-up must run once before any handle is made; call_once makes other threads
    // wait until the first has finished it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Success means that an answer arrived, not that the server agreed: a 404 comes back as a response
// with that status, so callers must check it.
std::expected<HttpResponse, HttpError> https_get(const HttpRequest& request) {
    init_once();
    if (!request.url.starts_with("https://")) return std::unexpected(HttpError{HttpFailure::BadRequest, "not an https address"});
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpError{HttpFailure::BadRequest, "no HTTP client"});

    // libcurl keeps a pointer to this list instead of a copy, so it must live until the transfer
    // is over.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        // A line break in a header would smuggle another header or request line.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            return std::unexpected(HttpError{HttpFailure::BadRequest, "invalid header"});
        }
        // On failure the result is null and the old list is untouched, still owned by headers and
        // freed on return.
        curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
        if (!grown) return std::unexpected(HttpError{HttpFailure::BadRequest, "out of memory"});
        (void)headers.release();
        // After the first header grown is the same head pointer as before, so ownership is
        // released first; a plain reset would free the list just extended.
        headers.reset(grown);
    }
    HttpResponse response;
    CURL* c = curl.get();
    Sink sink{c, &response.body, request.max_body};
    // The chain stops at the first option refused, and then nothing is sent. The size limit is set
    // here as well as in collect: libcurl can turn down an announced size early, while collect
    // catches a body whose size was not announced.
    bool options_ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body)) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
                      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    // Naming a CA file replaces the default one, and clearing the CA path keeps the system's
    // certificate directory from being accepted beside it.
    if (options_ok && !request.ca_file.empty()) {
        options_ok = curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    const ProgressLimits& limits = request.progress;
    Watch watch{ProgressWatch(limits, ProgressWatch::Clock::now())};
    // Exactly one kind of time limit applies: the progress rule if either of its limits is set,
    // otherwise a total timeout plus the stall check. libcurl leaves the progress callback
    // uncalled unless NOPROGRESS is set to 0.
    if (options_ok && (limits.min_bytes > 0 || limits.deadline.count() > 0)) {
        options_ok = curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_progress) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    } else if (options_ok) {
        options_ok = curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_seconds) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK;
    }
    if (!options_ok) return std::unexpected(HttpError{HttpFailure::BadRequest, "the HTTP client refused an option"});

    CURLcode result;
    {
        SigpipeHeld held;
        result = curl_easy_perform(c);
    }
    // The callbacks' own flags are tested before the general result, since their aborts would
    // otherwise end up as plain Transport failures.
    if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(HttpError{HttpFailure::TooLarge, "the answer is larger than allowed"});
    }
    if (watch.broken) return std::unexpected(HttpError{HttpFailure::TooSlow, "the answer came too slowly"});
    // The address itself was checked above: only a redirect can lead to another scheme.
    if (result == CURLE_UNSUPPORTED_PROTOCOL) return std::unexpected(HttpError{HttpFailure::Redirected, curl_easy_strerror(result)});
    if (result == CURLE_URL_MALFORMAT) return std::unexpected(HttpError{HttpFailure::BadRequest, curl_easy_strerror(result)});
    if (result != CURLE_OK) return std::unexpected(HttpError{HttpFailure::Transport, curl_easy_strerror(result)});
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace host::updates
