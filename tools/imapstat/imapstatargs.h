#pragma once

// What imapstat's start (imapstat.cpp) reads and its check (imapstatcheck.cpp) uses.

#include "checkargs.h"

#include <string>

namespace imapstat {

struct Args : tools::CheckArgs {
    std::string Folder = "INBOX";
};

} // namespace imapstat
