#pragma once

// What popstat's start (popstat.cpp) reads and its check (popstatcheck.cpp) uses.

#include "checkargs.h"

namespace popstat {

struct Args : tools::CheckArgs {
    bool NonBlocking = false;
};

} // namespace popstat
