/*
 * Keeps text as separate lines without their line ends and converts between that form and flat
 * text. SetText and LoadFromStream both go through SplitLines; Text and SaveToStream are the way
 * back. A round trip normalizes: mixed line ends come out as CR LF, and a last line without an end
 * gains one.
 */
#include "msstringlist.h"

#include "msstream.h"
#include "msstrutils.h"

#include <stdexcept>

namespace ms {

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            // Each end closes the line before it, so "a\n\nb" gives "a", an empty line and "b".
            lines.emplace_back(text.substr(start, i - start));
            // Without this step "a\r\nb" would give an empty line between the two.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            ++i;
            start = i;
        } else {
            ++i;
        }
    }
    // Text that finishes with a line end adds no empty line here, and empty text gives no lines.
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

int TStringList::Add(std::string line) {
    FLines.push_back(std::move(line));
    return Count() - 1;
}

void TStringList::Insert(int index, std::string line) {
    // An index equal to Count() is allowed and appends.
    if (index < 0 || index > Count())
        throw std::out_of_range("TStringList::Insert: index out of bounds");
    FLines.insert(FLines.begin() + index, std::move(line));
}

void TStringList::Delete(int index) {
    if (index < 0 || index >= Count())
        throw std::out_of_range("TStringList::Delete: index out of bounds");
    FLines.erase(FLines.begin() + index);
}

void TStringList::AddStrings(const TStringList& other) {
    FLines.insert(FLines.end(), other.FLines.begin(), other.FLines.end());
}

int TStringList::IndexOf(std::string_view s) const {
    for (int i = 0; i < Count(); ++i)
        if (SameText(FLines[static_cast<std::size_t>(i)], s))
            return i;
    return -1;
}

std::string TStringList::Text() const {
    std::size_t size = 0;
    for (const auto& line : FLines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const auto& line : FLines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

void TStringList::SetText(std::string_view text) {
    FLines = SplitLines(text);
}

void TStringList::LoadFromStream(TStream& stream) {
    std::string data = stream.ReadRest();
    SetText(data);
}

void TStringList::SaveToStream(TStream& stream) const {
    stream.WriteString(Text());
}

} // namespace ms
