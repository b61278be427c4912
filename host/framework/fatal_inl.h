/*
 * Passes fn's result through, void included, or ends the process with the exception's text if it
 * throws.
 */
#pragma once

#include <exception>
#include <string>

namespace framework {

template <class Fn>
auto guard_callback(Fn&& fn) noexcept -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& error) {
        fatal(error.what());
    } catch (...) {
        fatal("unknown exception in a callback");
    }
}

}  // namespace framework
