// The speeds the radio's keyer sends at, for everything that sets them: the keyer port, the
// network port's KEYSPD, the one sender of CW text.
#pragma once

namespace k2term {

/// The radio's keyer speeds, in words per minute (KS009 to KS050).
inline constexpr int lowest_wpm = 9;
/// See lowest_wpm.
inline constexpr int highest_wpm = 50;

}  // namespace k2term
