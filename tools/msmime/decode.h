#pragma once

#include <string>

namespace msmime {

// msmime decode: the message (an article with Article) in File as one JSON object on standard
// output, its text bytes as the characters of the same codes. With ExtractDir its attachments are
// saved there first, and each names its path. Returns the exit code.
int Decode(bool Article, const std::string& File, const std::string* ExtractDir);

} // namespace msmime
