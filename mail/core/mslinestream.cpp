#include "core/mslinestream.h"

#include <string_view>

namespace ms {

void TLineStream::Reset() {
    FLineIndex = -1;
    FChunkLines.Clear();
    FEndReached = false;
    SetPosition(0);
    FLastChunk = false;
}

void TLineStream::ReadChunk() {
    const std::int64_t size = FBufferSize;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    std::int64_t n = Read(buffer.data(), size);
    buffer.resize(static_cast<std::size_t>(n));
    FLastChunk = n < size;

    // The chunk ends after its last LF; the partial line behind it is read again with the next
    // chunk. A chunk without any LF grows until one arrives or the stream ends, so a line longer
    // than the buffer is handed out whole instead of ending the stream.
    std::size_t scanFrom = 0;
    std::size_t end = 0;
    while (!FLastChunk) {
        std::size_t lf = std::string_view(buffer).substr(scanFrom).rfind('\n');
        if (lf != std::string_view::npos) {
            end = scanFrom + lf + 1;
            break;
        }
        scanFrom = buffer.size();
        buffer.resize(scanFrom + static_cast<std::size_t>(size));
        n = Read(buffer.data() + scanFrom, size);
        buffer.resize(scanFrom + static_cast<std::size_t>(n));
        FLastChunk = n < size;
    }
    if (FLastChunk) {
        end = buffer.size();
    } else {
        Seek(-static_cast<std::int64_t>(buffer.size() - end), TSeekOrigin::soCurrent);
    }

    // The chunk is read as zero-terminated text: whatever follows a zero byte is ignored.
    std::string_view text(buffer.data(), end);
    std::size_t zero = text.find('\0');
    if (zero != std::string_view::npos)
        text = text.substr(0, zero);
    FChunkLines = TStringList(SplitLines(text));
}

void TLineStream::ReadLine(std::string& Line) {
    ++FLineIndex;
    if (FLineIndex < FChunkLines.Count()) {
        Line = FChunkLines[FLineIndex];
        return;
    }
    // A chunk left empty by a zero byte at its start is skipped, not taken for the end.
    while (!FLastChunk) {
        ReadChunk();
        FLineIndex = 0;
        if (!FChunkLines.Empty()) {
            Line = FChunkLines[0];
            return;
        }
    }
    FLineIndex = FChunkLines.Count();
    Line = EndMarker;
    FEndReached = true;
}

} // namespace ms
