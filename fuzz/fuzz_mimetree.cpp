// The MIME part tree: built over the input, every part decoded. Only the tree's own refusal (too
// deep, too many parts) may end a run; every view a part hands out must lie inside the input.
#include "message/msmimetree.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Aborts instead of throwing, so the handler for the tree's own refusal cannot swallow a broken
// rule and libFuzzer records the input.
void Check(bool Ok, const char* What) {
    if (!Ok) {
        std::fprintf(stderr, "mime tree: %s\n", What);
        std::abort();
    }
}

// Compares addresses, not contents, so a copied piece of the text would fail. An empty view passes
// wherever it points, null included. With an Outer of 10 bytes, an Inner of 4 at offset 6 passes
// and one of 5 fails.
bool Inside(std::string_view Inner, std::string_view Outer) {
    return Inner.empty() || (Inner.data() >= Outer.data() &&
                             Inner.data() + Inner.size() <= Outer.data() + Outer.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    const std::string_view input(reinterpret_cast<const char*>(Data), Size);
    try {
        // The depth check below repeats this 8, so change both together.
        const ms::TmsMimeTree tree = ms::TmsMimeTree::OverView(input, 8, 500);
        tree.ForEachPart([&](const ms::TmsMimePart& part) {
            Check(Inside(part.Raw(), input), "part outside the input");
            Check(Inside(part.Body(), part.Raw()), "content outside its part");
            Check(Inside(part.Preamble(), part.Body()), "preamble outside the content");
            Check(Inside(part.Epilogue(), part.Body()), "epilogue outside the content");
            Check(part.Depth() <= 8, "depth past the limit");
            Check(!part.ContentType().empty(), "no content type");
            for (const auto& child : part.Parts()) {
                Check(child->Parent() == &part, "wrong parent");
                Check(Inside(child->Raw(), part.Body()), "child outside its parent");
            }
            // Two routes to the same content must agree: the pieces handed to the callback, joined
            // in order, against the single string from Decoded().
            std::string pieces;
            part.Decode([&](std::string_view s) { pieces.append(s); });
            Check(pieces == part.Decoded(), "decoding differs between calls");
            Check(ms::IsUtf8Text(part.FileName()), "file name is not UTF-8");
            for (const auto& p : part.Parameters())
                Check(ms::IsUtf8Text(p.Value), "parameter is not UTF-8");
        });
    } catch (const ms::EMimeTreeError&) {
    }
    return 0;
}
