#pragma once

namespace ms {

// Gives the calling thread's event loop one turn: processes its pending events when an application
// object exists, otherwise does nothing (so the codecs cost nothing in tools and benchmarks).
void ProcessMessages();

} // namespace ms
