#pragma once

// The bytes msmime reads and writes, through the system calls themselves: a large message is
// read in place, and output goes out as it is made.

#include <cstddef>
#include <string>
#include <string_view>

namespace msmime {

// Writes all of Data to Fd, going on after an interrupted call; What names Fd in the error.
void WriteAll(int Fd, std::string_view Data, const std::string& What);

// The bytes of a file: mapped when it is a regular file, so that nothing is copied; read
// otherwise (a pipe, for example).
class TFileBytes {
public:
    explicit TFileBytes(const std::string& Name);
    ~TFileBytes();
    TFileBytes(const TFileBytes&) = delete;
    TFileBytes& operator=(const TFileBytes&) = delete;

    std::string_view View() const noexcept {
        return FMap ? std::string_view(static_cast<const char*>(FMap), FSize)
                    : std::string_view(FRead);
    }

private:
    void* FMap = nullptr;
    std::size_t FSize = 0;
    std::string FRead;
};

} // namespace msmime
