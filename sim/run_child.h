#pragma once

#include <string>
#include <vector>

#include "sim/server.h"

namespace k2sim {

/// Runs `command` (program and arguments) with `device` appended, in this terminal and process
/// group, serving `srv` on its own thread meanwhile. Terminal keys reach the child: k2sim ignores
/// SIGINT and SIGQUIT while it waits, stops itself when the child stops (so the shell sees the job
/// stopped) and continues the child when continued. SIGTERM and SIGHUP are passed to the child.
/// Returns the child's exit status, or 128 + signal when a signal ended it (127: could not run).
int run_child_while_serving(const std::vector<std::string>& command, const std::string& device,
                            server& srv);

}  // namespace k2sim
