/*
 * Moves bytes through bare system calls, retrying interrupted reads and writes and throwing the
 * errno text when they fail otherwise. A file's bytes end up either mapped or in FRead, and a
 * failed mapping falls back to reading.
 */
#include "io.h"

#include "core/msexcept.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace msmime {

using ms::Exception;

void WriteAll(int Fd, std::string_view Data, const std::string& What) {
    while (!Data.empty()) {
        const ssize_t n = ::write(Fd, Data.data(), Data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception(What + ": " + std::strerror(errno));
        }
        // A write may take only part: if 4096 of 10000 bytes went out, the next pass sends the
        // other 5904.
        Data.remove_prefix(static_cast<std::size_t>(n));
    }
}

TFileBytes::TFileBytes(const std::string& Name) {
    const int fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Exception(Name + ": " + std::strerror(errno));
    struct stat st {};
    // Size zero goes to the read loop, as mmap rejects a zero length and files under /proc may
    // report zero yet have content.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                         MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) {
            FMap = p;
            FSize = static_cast<std::size_t>(st.st_size);
            ::close(fd);
            // The mapping outlives the closed descriptor.
            return;
        }
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept because close may change errno.
            const int error = errno;
            ::close(fd);
            throw Exception(Name + ": " + std::strerror(error));
        }
        if (n == 0)
            break;
        FRead.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

TFileBytes::~TFileBytes() {
    if (FMap)
        ::munmap(FMap, FSize);
}

} // namespace msmime
