// End-to-end rig: runs the real k2term binary the way an operator does, with a pseudo-terminal
// standing in for the radio's serial line and another one for the operator's keyboard. The one
// header the tests include:
//
//   rig_wait.h           deadlines, and a look-again wait for an event that cannot be waited on
//   radio_line.h         serial_line, the radio's end of the line
//   k2term_process.h     k2term_process, the program running with its keyboard and its output
//   terminal_settings.h  reading, comparing and describing terminal settings
//
// Every waiting call takes an absolute deadline and returns as soon as the awaited event happens;
// the deadline only bounds a failing test. Objects are driven from the test's own thread.
#pragma once

// What this header has always brought with it, and tests may count on.
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "k2term_process.h"
#include "pty.h"
#include "radio_line.h"
#include "rig_wait.h"
#include "terminal_settings.h"
