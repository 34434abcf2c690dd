#pragma once

#include "core/mscoreexport.h"

#include <optional>
#include <string>

namespace ms {

// The program's string table: socket error texts under 40000 + error number, and the mail
// library's messages from 57100 on.
MSCORE_EXPORT std::optional<std::string> FindStr(int id);
// The text of entry id, or an empty string when there is none.
MSCORE_EXPORT std::string LoadStr(int id);

} // namespace ms
