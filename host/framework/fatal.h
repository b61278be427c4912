// The host's "panic": one message on standard error and exit status 101.
#pragma once

#include <string_view>

namespace framework {

[[noreturn]] void fatal(std::string_view message);

// Routes std::terminate (an exception that reached a C callback or a noexcept boundary) to fatal().
void install_fatal_handler();

// Runs fn and turns any exception it throws into fatal(); for code called from GLib and GTK callbacks.
template <class Fn>
auto guard_callback(Fn&& fn) noexcept -> decltype(fn());

}  // namespace framework

#include "framework/fatal_inl.h"
