// Wrong: the lower layer reaches up by the folder's name.
#pragma once

#include "high/High.h"

#include <string>
