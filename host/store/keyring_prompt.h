// A connection to the Secret Service whose prompts end. The store may ask the user to unlock a
// collection while a call waits; libsecret waits for that prompt as long as it stays open, and its
// own cancellation of a prompt never finishes the call. A prompt nobody answers would keep the
// database command waiting, and the database lock held, for good.
#pragma once

#include <chrono>

typedef struct _SecretService SecretService;
typedef struct _GError GError;

namespace store {

// How long the store's own prompt may stay open before it is dismissed and the call fails.
inline constexpr std::chrono::milliseconds kKeyringPromptWait = std::chrono::seconds(45);

// A new connection (with its own session) whose prompts are dismissed after `wait`, failing the
// call that raised them with G_IO_ERROR_TIMED_OUT. Null with `error` set when the service cannot
// be reached.
SecretService* open_service_with_bounded_prompts(std::chrono::milliseconds wait, GError** error);

}  // namespace store
