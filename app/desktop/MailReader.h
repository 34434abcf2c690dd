// The desktop's default mail reader: the handler of mailto: links that the desktop's file
// associations (mimeapps.list) name, read as the desktop's own tools read them.
#pragma once

#include <optional>
#include <string>

// The Exec line of the default handler of mailto: links, its field codes left in; nothing when no
// usable handler is named (no association, or none of the named entries found, hidden or without
// a command).
std::optional<std::string> DefaultMailReaderCommand();
