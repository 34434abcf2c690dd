// Loading and saving of the message components: the MIME reader and writer behind them.
#include "core/msstream.h"
#include "message/msdecoder.h"
#include "message/msencoder.h"
#include "message/msmsg.h"

namespace ms {

void TmsCustomMessage::LoadFromFile(const std::string& FileName) {
    // Clearing comes before the open, so the old content is already gone if the file cannot be
    // opened.
    Clear();
    TFileStream file(FileName, TFileMode::fmOpenRead);
    LoadFromStream(file);
}

void TmsMessage::LoadFromStream(TStream& Stream) {
    TmsMessageDecoder decoder(Stream);
    // The decoder gets its source at construction but its target only here, so this must precede
    // DecodeMessage.
    decoder.SetMessage(this);
    decoder.DecodeMessage();
}

void TmsArticle::LoadFromStream(TStream& Stream) {
    TmsArticleDecoder decoder(Stream);
    decoder.SetMessage(this);
    decoder.DecodeMessage();
}

void TmsMessage::SaveToStream(TStream& Stream) {
    TmsMessageEncoder encoder(this);
    // The encoder is built the other way round: message first, then the output, set before
    // EncodeMessage runs.
    encoder.SetOutput(&Stream);
    encoder.EncodeMessage();
}

void TmsArticle::SaveToStream(TStream& Stream) {
    TmsArticleEncoder encoder(this);
    encoder.SetOutput(&Stream);
    encoder.EncodeMessage();
}

} // namespace ms
