#pragma once

#include "core/mscoreexport.h"

namespace ms {

// Gives the calling thread's event loop one turn: processes its pending events when an application
// object exists, otherwise does nothing (so the codecs cost nothing in tools and benchmarks).
MSCORE_EXPORT void ProcessMessages();
// The same as calling ProcessMessages() Turns times (none when Turns < 1), at the cost of one call
// when no application object exists.
MSCORE_EXPORT void ProcessMessages(long long Turns);

} // namespace ms
