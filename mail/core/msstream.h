#pragma once

#include "core/mscoreexport.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ms {

// Where Seek counts from.
enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A byte stream with a position, as the mail library reads and writes messages.
class MSCORE_EXPORT TStream {
public:
    virtual ~TStream() = default;

    // Reads up to count bytes at the position; returns how many were read.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    // Writes count bytes at the position; returns how many were written.
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

    // The position, read and set through Seek.
    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
    // The number of bytes in the stream.
    virtual std::int64_t Size();

    // Writes the bytes of s at the position.
    void WriteString(std::string_view s) { Write(s.data(), static_cast<std::int64_t>(s.size())); }
    // Everything from the position to the end.
    std::string ReadRest();
    // Copies count bytes (all from the position when count is 0) from source; returns the count.
    std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// The stream over a growable block of memory.
class MSCORE_EXPORT TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    // A stream over a copy of data, at position 0.
    explicit TMemoryStream(std::string data) : FData(std::move(data)) {}

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    // The number of bytes held.
    std::int64_t Size() override { return static_cast<std::int64_t>(View().size()); }

    // Grows (zero-filled) or cuts the content to size bytes.
    void SetSize(std::int64_t size);
    // Empties the stream; position 0.
    void Clear() noexcept {
        FData.clear();
        FBorrowed = {};
        FBorrowing = false;
        FPosition = 0;
    }
    // Reads the bytes of text in place, without a copy, from position 0; text must stay valid
    // and unchanged for as long as the stream holds it. The stream takes a copy of them once it
    // is written to, resized or asked for Data(), so that nothing else changes for its user; as
    // that first Data() changes the stream, it is not to be called from two threads at once.
    void Borrow(std::string_view text) noexcept;
    // The bytes held, borrowed or not; valid until the stream is next changed.
    std::string_view View() const noexcept {
        return FBorrowing ? FBorrowed : std::string_view(FData);
    }
    // Replaces the content with everything in source (from its start); position 0.
    void LoadFromStream(TStream& source);
    void SaveToStream(TStream& dest) const { dest.WriteString(View()); }
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName) const;

    // The bytes held (a borrowed text is copied first).
    const std::string& Data() const {
        Own();
        return FData;
    }
    std::string& Data() {
        Own();
        return FData;
    }

private:
    // A borrowed text becomes a copy of its own.
    void Own() const {
        if (FBorrowing) {
            FData.assign(FBorrowed);
            FBorrowed = {};
            FBorrowing = false;
        }
    }

    mutable std::string FData;
    mutable std::string_view FBorrowed;
    mutable bool FBorrowing = false;
    std::int64_t FPosition = 0;
};

// fmAppend writes at the end, creates a missing file private to the user (0600) and never
// follows a symbolic link in the last part of the name.
enum class TFileMode { fmOpenRead, fmCreate, fmAppend };

// A file as a stream. Raises EOSError when the file cannot be opened.
class MSCORE_EXPORT TFileStream : public TStream {
public:
    // Opens fileName in the given mode.
    TFileStream(const std::string& fileName, TFileMode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    // Closes the file now and raises EOSError when that fails (a late write error shows here);
    // the destructor closes silently.
    void Close();

private:
    int FHandle = -1;
};

} // namespace ms
