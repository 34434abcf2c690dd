// Its own header bare is fine; the top's header, found through the root, is not.
#include "Low.h"

#include "Top.h"
