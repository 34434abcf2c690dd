#pragma once

namespace ms {

// A socket handle: what the binding's socket() hands out and the components keep. Apart from the
// binding, so that the components' headers need none of the system's socket headers.
using TSocket = int;

} // namespace ms
