#include "tree.h"

#include "digest.h"
#include "extract.h"
#include "io.h"
#include "json.h"

#include "message/msmimetree.h"

#include <vector>

namespace msmime {

using namespace ms;

namespace {

// What tree reports of a leaf: its decoded size and digest, and where --extract saved it.
struct TLeafFacts {
    long long Size = 0;
    std::string Sha256;
    std::string Path;
};

// The facts of a leaf that is not saved: its content is decoded piece by piece into the digest,
// never held whole.
TLeafFacts HashLeaf(const TmsMimePart& Part) {
    TSha256 sha;
    TLeafFacts facts;
    Part.Decode([&](std::string_view piece) {
        sha.Add(piece);
        facts.Size += static_cast<long long>(piece.size());
    });
    facts.Sha256 = sha.Hex();
    return facts;
}

// Saves every leaf with a file name into ExtractDir; returns the facts of every leaf in document
// order, named or not.
std::vector<TLeafFacts> SaveLeaves(const TmsMimeTree& Tree, const std::string& ExtractDir) {
    std::vector<TLeafFacts> saved;
    TExtractFolder folder(ExtractDir);
    std::size_t named = 0;
    Tree.ForEachPart([&](const TmsMimePart& part) {
        if (part.IsLeaf() && !part.FileName().empty())
            ++named;
    });
    try {
        Tree.ForEachPart([&](const TmsMimePart& part) {
            if (!part.IsLeaf())
                return;
            TLeafFacts facts;
            const std::string data = part.Decoded();
            facts.Size = static_cast<long long>(data.size());
            facts.Sha256 = Sha256Hex(data);
            if (!part.FileName().empty())
                facts.Path =
                    folder.Save(part.FileName(), "part." + std::to_string(saved.size()), data);
            saved.push_back(std::move(facts));
        });
    } catch (const Exception& e) {
        throw folder.FailedPartWay(e, named, "files");
    }
    return saved;
}

// A text that may be missing: null when empty.
void WriteOptionalText(TJsonWriter& Json, std::string_view Key, const std::string& Text) {
    Json.Key(Key);
    if (Text.empty())
        Json.Null();
    else
        Json.Text(Text);
}

// Part and the parts under it. Leaf counts the leaves written so far, the index of the next one
// in Saved; without Saved each leaf is hashed here.
void WriteTreeNode(TJsonWriter& Json, const TmsMimePart& Part, const std::vector<TLeafFacts>* Saved,
                   std::size_t& Leaf) {
    Json.BeginObject();
    Json.Key("content_type");
    Json.Text(Part.ContentType());
    WriteOptionalText(Json, "file_name", Part.FileName());
    WriteOptionalText(Json, "disposition", Part.Disposition());
    Json.Key("transfer_encoding");
    Json.Text(Part.EncodingName());
    if (Part.IsLeaf()) {
        const TLeafFacts facts = Saved ? (*Saved)[Leaf] : HashLeaf(Part);
        ++Leaf;
        Json.Key("size");
        Json.Number(facts.Size);
        Json.Key("sha256");
        Json.String(facts.Sha256);
        if (!facts.Path.empty()) {
            Json.Key("path");
            Json.Text(facts.Path);
        }
    } else {
        Json.Key("parts");
        Json.BeginArray();
        for (const auto& child : Part.Parts())
            WriteTreeNode(Json, *child, Saved, Leaf);
        Json.EndArray();
        // A multipart whose boundary never came holds all its text as the preamble: shown, so
        // that the listing hides none of the message.
        if (Part.IsMultipart() && Part.Parts().empty() && !Part.Preamble().empty()) {
            Json.Key("preamble");
            Json.BeginObject();
            Json.Key("size");
            Json.Number(static_cast<long long>(Part.Preamble().size()));
            Json.Key("sha256");
            Json.String(Sha256Hex(Part.Preamble()));
            Json.EndObject();
        }
    }
    Json.EndObject();
}

} // namespace

int Tree(const std::string& File, const std::string* ExtractDir) {
    const TFileBytes source(File);
    const TmsMimeTree tree = TmsMimeTree::OverView(source.View());

    // Files are saved before any output, so that a failure leaves no half-written JSON.
    std::vector<TLeafFacts> saved;
    if (ExtractDir)
        saved = SaveLeaves(tree, *ExtractDir);

    TJsonWriter json;
    std::size_t leaf = 0;
    WriteTreeNode(json, tree.Root(), ExtractDir ? &saved : nullptr, leaf);
    json.Finish();
    return 0;
}

} // namespace msmime
