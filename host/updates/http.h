// HTTPS GET with libcurl for the update feed and its packages: HTTPS only (redirects too), peers
// checked against the system's certificate authorities, the body collected in memory up to a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "updates/progress.h"

namespace host::updates {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string url;
    Headers headers;
    std::size_t max_body = 0;  // a longer body ends the request with TooLarge
    long timeout_seconds = 0;  // whole request; 0: none, a stalled transfer still ends
    std::string user_agent;
    std::string ca_file;       // empty: the system's bundle
    ProgressLimits progress;   // when set, in place of the stall rule and the timeout above
};

struct HttpResponse {
    long status = 0;
    std::vector<std::uint8_t> body;
};

enum class HttpFailure {
    BadRequest,  // not an https address, or a header or option the client refuses
    Transport,   // connection, name resolution, TLS, time-out, reading the answer
    TooLarge,    // the body passed max_body
    TooSlow,     // the answer broke the request's progress limits
    Redirected,  // sent on to an address that is not https
};

struct HttpError {
    HttpFailure kind;
    std::string detail;
};

std::expected<HttpResponse, HttpError> https_get(const HttpRequest& request);

}  // namespace host::updates
