// TLineStream: a memory stream handed out line by line, in chunks that never split a line.
#pragma once

#include "core/mscoreexport.h"
#include "core/msstream.h"
#include "core/msstringlist.h"

#include <cstdint>
#include <string>

namespace ms {

// Returned by TLineStream::ReadLine when no line is left: four bytes of code 255.
inline const std::string EndMarker("\xFF\xFF\xFF\xFF", 4);

// A memory stream read line by line, in chunks that never split a line; the MIME reader reads
// through it.
class MSCORE_EXPORT TLineStream : public TMemoryStream {
public:
    // Bytes read per chunk unless SetBufferSize says otherwise.
    static constexpr std::uint16_t DefaultBufferSize = 16384;

    TLineStream() = default;

    // Back to the first line; call after filling the stream and before the first ReadLine.
    void Reset();
    // The next line without its line end, or EndMarker (and EndReached) when none is left.
    void ReadLine(std::string& Line);

    // No line is left: the last ReadLine returned EndMarker.
    bool EndReached() const noexcept { return FEndReached; }
    // The last chunk read reached the end of the stream.
    bool LastChunk() const noexcept { return FLastChunk; }
    int LineIndex() const noexcept { return FLineIndex; }
    const TStringList& ChunkLines() const noexcept { return FChunkLines; }

    // Bytes read per chunk; values below 1 count as 1. A line longer than this is still returned
    // whole: the chunk grows until it holds a line end.
    std::uint16_t BufferSize() const noexcept { return FBufferSize; }
    void SetBufferSize(std::uint16_t Value) noexcept { FBufferSize = Value < 1 ? 1 : Value; }

private:
    void ReadChunk();

    TStringList FChunkLines;
    int FLineIndex = -1;
    std::uint16_t FBufferSize = DefaultBufferSize;
    bool FEndReached = false;
    bool FLastChunk = false;
};

} // namespace ms
