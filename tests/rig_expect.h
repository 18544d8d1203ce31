// GoogleTest checks shared by the tests that run k2term through the rig.
#pragma once

#include <gtest/gtest.h>

#include "rig.h"

namespace k2rig {

// The process ends on its own with `code`; on failure the message carries its output.
inline void expect_exit(k2term_process& p, int code) {
  const exit_status s = p.wait_exit(in());
  EXPECT_TRUE(s.exited && s.code == code)
      << "expected exit status " << code << ", " << describe(s) << "\nstdout:\n"
      << p.stdout_text() << "stderr:\n"
      << p.stderr_text();
}

// A k2term on a fresh line whose start-up is over and whose keys are live.
inline void start_session(serial_line& line, k2term_process& k2) {
  ASSERT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands)
      << k2.stdout_text() << k2.stderr_text();
  ASSERT_TRUE(k2.wait_for_key_mode(in())) << k2.stdout_text() << k2.stderr_text();
}

// The keyboard has exactly the settings it had before the program started.
inline void expect_keyboard_restored(const k2term_process& p) {
  EXPECT_TRUE(same_settings(p.keyboard_settings(), p.keyboard_settings_at_start()))
      << "now:    " << describe(p.keyboard_settings())
      << "\nbefore: " << describe(p.keyboard_settings_at_start());
}

}  // namespace k2rig
