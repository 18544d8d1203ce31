// The rig's own descriptor plumbing, shared by its line, its process and its terminal settings:
// its descriptors are all non-blocking, and every call here waits at most until a deadline.
// Not for tests: they use the objects in rig.h.
#pragma once

#include <string>
#include <string_view>

#include "rig_wait.h"

namespace k2rig::io {

/// Throws std::system_error for errno, its text prefixed "k2rig: ".
[[noreturn]] void fail(const std::string& what);

/// Milliseconds left until `until` for poll(), rounded up so a wait never ends just before
/// its deadline; 0 once it has passed.
int ms_left(deadline until);

/// True once `events` come on `f`, false at the deadline.
bool wait_fd(int f, short events, deadline until);

/// Writes all of `bytes` to the non-blocking `f`, waiting for room; throws at the deadline.
void write_all(int f, std::string_view bytes, deadline until);

}  // namespace k2rig::io
