#pragma once

// The JSON that decode and tree print. Written by hand rather than through a document object:
// the keys keep the order they are written in, the text goes out as it is made, and the bytes of
// a large message are turned into characters a word at a time.

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace msmime {

// A growing text buffer whose room is not cleared first: the JSON writer reserves the worst case
// of each string and writes only what it needs.
class TTextBuffer {
public:
    std::size_t size() const noexcept { return FSize; }
    void clear() noexcept { FSize = 0; }
    std::string_view View() const noexcept { return {FData.get(), FSize}; }
    // Room for Count more characters; the pointer stays valid until the next call.
    char* Room(std::size_t Count) {
        if (FSize + Count > FCapacity)
            Grow(Count);
        return FData.get() + FSize;
    }
    void Commit(const char* End) noexcept { FSize = static_cast<std::size_t>(End - FData.get()); }
    TTextBuffer& operator+=(std::string_view Text) {
        std::memcpy(Room(Text.size()), Text.data(), Text.size());
        FSize += Text.size();
        return *this;
    }
    TTextBuffer& operator+=(char C) {
        *Room(1) = C;
        ++FSize;
        return *this;
    }
    void append(std::size_t Count, char C) {
        std::memset(Room(Count), C, Count);
        FSize += Count;
    }

private:
    void Grow(std::size_t Count);

    std::unique_ptr<char[]> FData;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0;
};

// A JSON writer that keeps the order of the keys as written, two blanks per level. The text goes
// to standard output as it grows, so a large message never has its whole JSON in memory.
class TJsonWriter {
public:
    TJsonWriter() { FOut.Room(2 * FlushSize); }
    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Key(std::string_view Name);
    // Each byte as the character of the same code.
    void String(std::string_view Bytes);
    // An array of such strings in one call, which the many lines of a large text need.
    void Strings(std::span<const std::string> Items);
    // UTF-8 text as it is; text that is not UTF-8 is written byte by byte as String does.
    void Text(std::string_view Utf8);
    void Number(long long Value);
    void Bool(bool Value) {
        Element();
        FOut += Value ? "true" : "false";
    }
    void Null() {
        Element();
        FOut += "null";
    }
    // Writes what is left, with a final line break.
    void Finish();

private:
    static constexpr std::size_t FlushSize = 64 * 1024;

    void Spill() {
        if (FOut.size() >= FlushSize)
            Flush();
    }
    void Flush();
    void Element() {
        if (FAfterKey) {
            FAfterKey = false;
            return;
        }
        if (FFirst.empty())
            return;
        FOut += FFirst.back() ? "\n" : ",\n";
        FFirst.back() = false;
        FOut.append(2 * FFirst.size(), ' ');
    }
    void Open(char C) {
        Element();
        FOut += C;
        FFirst.push_back(true);
    }
    void Close(char C);

    TTextBuffer FOut;
    std::vector<bool> FFirst;
    bool FAfterKey = false;
};

} // namespace msmime
