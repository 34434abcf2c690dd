#pragma once

#include <string>

namespace msmime {

// msmime tree: every MIME part of the message in File at any depth, as nested JSON objects on
// standard output with UTF-8 texts; each leaf with its decoded size and digest. With ExtractDir
// the leaves that carry a file name are saved there first, and each names its path. Returns the
// exit code.
int Tree(const std::string& File, const std::string* ExtractDir);

} // namespace msmime
