// msgtree: every part of a message file, nested as in the message, with its type, its file name,
// the size of its decoded content and that content's SHA-256 digest.
//
//   msgtree FILE
//
// The part tree (TmsMimeTree) reads any depth and never copies the message: each part is a view
// of the text, decoded only when asked.
#include <kestrava/mail/message/msmimetree.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include <cstdio>
#include <string>

namespace {

void Print(const ms::TmsMimePart& Part) {
    const std::string indent(static_cast<std::size_t>(Part.Depth()) * 2, ' ');
    std::printf("%s%s", indent.c_str(), Part.ContentType().c_str());
    if (!Part.FileName().empty())
        std::printf(" \"%s\"", Part.FileName().c_str());
    if (Part.IsLeaf()) {
        QCryptographicHash sha(QCryptographicHash::Sha256);
        long long size = 0;
        Part.Decode([&](std::string_view piece) {
            sha.addData(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
            size += static_cast<long long>(piece.size());
        });
        std::printf(" %lld bytes sha256:%s", size, sha.result().toHex().constData());
    } else if (Part.IsMultipart() && Part.Parts().empty()) {
        // The boundary never came: all its text is the preamble.
        std::printf(" (no parts: %zu bytes of text)", Part.Preamble().size());
    }
    std::printf("\n");
    for (const auto& child : Part.Parts())
        Print(*child);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: msgtree FILE\n", stderr);
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "msgtree: %s: %s\n", argv[1],
                     file.errorString().toLocal8Bit().constData());
        return 1;
    }
    try {
        const ms::TmsMimeTree tree(file.readAll().toStdString());
        Print(tree.Root());
    } catch (const ms::Exception& e) {
        std::fprintf(stderr, "msgtree: %s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
