#pragma once

#include "base/unique_fd.h"

namespace k2sim {

/// The simulator's descriptors have the same one owner as the controller's.
using k2term::unique_fd;

}  // namespace k2sim
