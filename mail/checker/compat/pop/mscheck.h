// The mailbox check moved from the POP3 library to the checker library; this header keeps the
// old include working. Link KestravaMail::checker for what it declares.
#pragma once

#include "checker/mscheck.h"
