#pragma once

// What --extract does for decode and tree: the files of a message written into a folder under
// names taken from the message, which are not to be trusted.

#include "core/msexcept.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace msmime {

// The folder that decode and tree extract into, made when missing and held open, so that every
// file lands in the same folder whatever happens to its name meanwhile.
class TExtractFolder {
public:
    explicit TExtractFolder(std::string Name);
    ~TExtractFolder();
    TExtractFolder(const TExtractFolder&) = delete;
    TExtractFolder& operator=(const TExtractFolder&) = delete;

    // Saves Data under the safe form of FileName (Fallback when it has none); returns the path.
    // An existing file is never replaced, and a name too long for the folder is shortened.
    std::string Save(std::string_view FileName, const std::string& Fallback, std::string_view Data);

    // The error of a save that failed, with what is already in the folder (it stays there) named
    // for the user. Total is how many files were to be written, Noun what they are.
    ms::Exception FailedPartWay(const ms::Exception& Error, std::size_t Total,
                                const char* Noun) const;

private:
    std::string FName;
    int FDir = -1;
    std::size_t FNameMax = 255;
    // Where the numbered names of one name go on from, so that many files of one name do not
    // try every taken name again.
    std::map<std::string, std::size_t> FNext;
    std::vector<std::string> FWritten;
};

} // namespace msmime
