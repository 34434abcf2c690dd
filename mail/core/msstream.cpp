/*
 * Byte streams over memory and over POSIX file descriptors, with reading to the end and copying
 * built in the base class on the virtual calls. A memory stream serves either its own FData or a
 * borrowed view: Read goes through View(), while Write and SetSize call Own() before they touch
 * FData. A file stream holds its descriptor until Close or destruction, and failed opens, reads,
 * writes and seeks raise EOSError. A read may give less than asked, so callers loop until it
 * returns 0.
 */
#include "msstream.h"

#include "msexcept.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ms {

// Measures by seeking to the end and back, so it raises on a stream that cannot seek.
std::int64_t TStream::Size() {
    std::int64_t position = Position();
    std::int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

std::string TStream::ReadRest() {
    std::string result;
    // Where the size is known, read straight into a buffer of that size: growing one piece by
    // piece copies the data again at each step and holds two buffers at once.
    std::int64_t left = 0;
    try {
        left = Size() - Position();
    } catch (const Exception&) {
        left = 0; // a stream that cannot seek: its size is found by reading
    }
    if (left > 0) {
        result.resize(static_cast<std::size_t>(left));
        std::size_t got = 0;
        while (got < result.size()) {
            const std::int64_t n =
                Read(result.data() + got, static_cast<std::int64_t>(result.size() - got));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        result.resize(got);
        // A short result means the end was met early. A full one goes on to the loop below, which
        // picks up bytes added since the size was taken.
        if (got < static_cast<std::size_t>(left))
            return result;
    }
    char buffer[16384];
    for (;;) {
        std::int64_t n = Read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    return result;
}

// A count of 0 means everything from the source's current position on. Otherwise exactly count
// bytes are due: 20000 go as 16384 and then 3616, and if the source ends early the bytes already
// written stay.
std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
    if (count == 0) {
        std::string rest = source.ReadRest();
        WriteString(rest);
        return static_cast<std::int64_t>(rest.size());
    }
    char buffer[16384];
    std::int64_t copied = 0;
    while (copied < count) {
        std::int64_t want = std::min<std::int64_t>(count - copied, sizeof buffer);
        std::int64_t n = source.Read(buffer, want);
        if (n <= 0)
            throw EInOutError("Stream read error");
        Write(buffer, n);
        copied += n;
    }
    return copied;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0 || FPosition >= Size())
        return 0;
    std::int64_t n = std::min(count, Size() - FPosition);
    std::memcpy(buffer, View().data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0)
        return 0;
    Own();
    // The position may lie past the end, and resize fills the gap with zeros: size 4, position 10
    // and 3 bytes give size 13, with bytes 4 to 9 zero.
    std::int64_t end = FPosition + count;
    if (end > Size())
        FData.resize(static_cast<std::size_t>(end));
    std::memcpy(FData.data() + FPosition, buffer, static_cast<std::size_t>(count));
    FPosition = end;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                        : origin == TSeekOrigin::soCurrent ? FPosition
                                                           : Size();
    // Clamped at the start only; a position past the end is allowed, where Read returns 0.
    FPosition = std::max<std::int64_t>(0, base + offset);
    return FPosition;
}

// Keeps only the view, so the text must outlive its use here.
void TMemoryStream::Borrow(std::string_view text) noexcept {
    FData.clear();
    FBorrowed = text;
    FBorrowing = true;
    FPosition = 0;
}

void TMemoryStream::SetSize(std::int64_t size) {
    Own();
    FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, size)));
    FPosition = std::min(FPosition, Size());
}

void TMemoryStream::LoadFromStream(TStream& source) {
    source.SetPosition(0);
    // Read in full before Clear, so a source that fails leaves the present content alone.
    std::string data = source.ReadRest();
    Clear();
    FData = std::move(data);
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, TFileMode::fmOpenRead);
    LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const std::string& fileName) const {
    TFileStream file(fileName, TFileMode::fmCreate);
    file.WriteString(View());
}

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) {
    int flags = O_RDONLY;
    mode_t rights = 0666;
    if (mode == TFileMode::fmCreate) {
        flags = O_RDWR | O_CREAT | O_TRUNC;
    } else if (mode == TFileMode::fmAppend) {
        // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The
        // rights count only when the file is created.
        flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
        rights = 0600;
    }
    FHandle = ::open(fileName.c_str(), flags | O_CLOEXEC, rights);
    if (FHandle < 0)
        RaiseLastOSError();
    // A folder opens for reading, but its size is no size of content: reading it would ask for
    // an absurd buffer rather than say what is wrong.
    struct stat st {};
    // The destructor does not run when a constructor throws, so the descriptor is closed here by
    // hand.
    if (mode == TFileMode::fmOpenRead && ::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(FHandle);
        FHandle = -1;
        RaiseOSError(EISDIR);
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0)
        ::close(FHandle);
}

void TFileStream::Close() {
    if (FHandle < 0)
        return;
    const int handle = FHandle;
    // Forgotten before the close, so that a failing close is not repeated by the destructor on a
    // number the system may have reused.
    FHandle = -1;
    if (::close(handle) != 0)
        RaiseLastOSError();
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
    for (;;) {
        ssize_t n = ::read(FHandle, buffer, static_cast<std::size_t>(count));
        if (n >= 0)
            return n;
        // A signal that interrupts the call before any data arrived is no failure; the read is
        // tried again.
        if (errno != EINTR)
            RaiseLastOSError();
    }
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
    const char* p = static_cast<const char*>(buffer);
    std::int64_t written = 0;
    while (written < count) {
        // The system may take fewer bytes than offered, so the rest is offered again until all are
        // written.
        ssize_t n = ::write(FHandle, p + written, static_cast<std::size_t>(count - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseLastOSError();
        }
        written += n;
    }
    return written;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                 : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                    : SEEK_END;
    // Pipes cannot seek and fail here; ReadRest catches that and reads without a known size.
    off_t result = ::lseek(FHandle, offset, whence);
    if (result < 0)
        RaiseLastOSError();
    return result;
}

} // namespace ms
