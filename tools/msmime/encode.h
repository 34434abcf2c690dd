#pragma once

#include <string>

namespace msmime {

// msmime encode: builds a message (an article with Article) from the JSON object in File, of the
// shape decode writes, and writes its text to standard output. Every string is bytes, each
// character U+0000..U+00FF standing for the byte of its code. Returns the exit code.
int Encode(bool Article, const std::string& File);

} // namespace msmime
