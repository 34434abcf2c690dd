// Downward, and a header that is no layer's: both fine.
#include "high/High.h"

#include "low/Low.h"
#include "support/elsewhere.h"
