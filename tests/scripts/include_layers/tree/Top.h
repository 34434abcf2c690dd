// The top includes everything below it.
#pragma once

#include "high/High.h"
#include "low/Low.h"
