#pragma once

#include "core/mscoreexport.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ms {

class TStream;

// An ordered list of 8-bit lines. Text is split at CR LF, LF or CR and joined with CR LF.
class MSCORE_EXPORT TStringList {
public:
    TStringList() = default;
    // A list holding lines.
    explicit TStringList(std::vector<std::string> lines) : FLines(std::move(lines)) {}

    // The number of lines, and whether there are none.
    int Count() const noexcept { return static_cast<int>(FLines.size()); }
    bool Empty() const noexcept { return FLines.empty(); }
    // The line at index; raises std::out_of_range outside 0..Count-1.
    const std::string& operator[](int index) const {
        return FLines.at(static_cast<std::size_t>(index));
    }
    std::string& operator[](int index) { return FLines.at(static_cast<std::size_t>(index)); }
    const std::string& Strings(int index) const { return (*this)[index]; }
    void SetStrings(int index, std::string value) { (*this)[index] = std::move(value); }

    // Appends a line and returns its index.
    int Add(std::string line);
    // Inserts a line before index.
    void Insert(int index, std::string line);
    // Removes the line at index.
    void Delete(int index);
    // Removes every line.
    void Clear() noexcept { FLines.clear(); }
    // Room for count lines in all, so that adding up to that many moves none of them; a hint
    // only: the lines stay as they are.
    void Reserve(int count) { FLines.reserve(static_cast<std::size_t>(count < 0 ? 0 : count)); }
    // Replaces the lines by a copy of other's.
    void Assign(const TStringList& other) { FLines = other.FLines; }
    // Appends the lines of other.
    void AddStrings(const TStringList& other);

    // Index of the first line equal to s, compared with ASCII case folding; -1 when absent.
    int IndexOf(std::string_view s) const;

    // Every line followed by CR LF.
    std::string Text() const;
    // Replaces the content with the lines of text; a last line without line end counts.
    void SetText(std::string_view text);

    // Lines from the stream's current position to its end / written at the stream's position.
    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream) const;

    // The lines, for reading and for range loops.
    const std::vector<std::string>& Lines() const noexcept { return FLines; }
    auto begin() const noexcept { return FLines.begin(); }
    auto end() const noexcept { return FLines.end(); }

    // Compares the lines, case-sensitively.
    friend bool operator==(const TStringList&, const TStringList&) = default;

private:
    std::vector<std::string> FLines;
};

// Splits text into lines at CR LF, LF or CR; a last line without line end counts.
MSCORE_EXPORT std::vector<std::string> SplitLines(std::string_view text);

} // namespace ms
