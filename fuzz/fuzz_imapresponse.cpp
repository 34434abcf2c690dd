// The IMAP response reader and parser (with the FETCH data the client reads) over arbitrary
// server output, fed in pieces of varying size (either never more than the reader wants or in
// blocks, as the client reads them), with small limits so that they are reached; and the folder
// name codec on the same bytes.
#include "imap/msimapparse.h"

#include "net/mserrors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace {

// A response past the limits (EmsTooMuchDataError) or one that breaks the protocol
// (EmsProtocolError) is what hostile input may give; anything else is a fault.
template <class F> void Guarded(F&& Step) {
    try {
        Step();
    } catch (const ms::EmsProtocolError&) {
    } catch (const ms::EmsTooMuchDataError&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected %s: %s\n", typeid(e).name(), e.what());
        std::abort();
    }
}

void Check(bool Condition, const char* What) {
    if (!Condition) {
        std::fprintf(stderr, "broken: %s\n", What);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    if (Size == 0)
        return 0;
    const std::size_t chunk = 1 + Data[0] % 17;
    const bool blocks = (Data[0] & 0x80) != 0;
    const std::string input(reinterpret_cast<const char*>(Data) + 1, Size - 1);

    Guarded([&] {
        ms::TmsIMAPResponseReader reader({256, 512, 2048, 8});
        std::size_t pos = 0;
        while (pos < input.size()) {
            const std::size_t offer =
                std::min({chunk, blocks ? chunk : reader.Wanted(), input.size() - pos});
            const std::size_t taken = reader.Feed(input.data() + pos, offer);
            Check(taken <= offer, "the reader took more than it was offered");
            Check(taken == offer || reader.Complete(), "the reader stopped inside a response");
            pos += taken;
            if (reader.Complete()) {
                const ms::TmsIMAPRawResponse raw = reader.Take();
                Check(raw.FirstLineLength <= raw.Text.size(), "first line past the text");
                for (const auto& [offset, length] : raw.Literals)
                    Check(offset + length <= raw.Text.size(), "literal past the text");
                Check(raw.Text.rfind('*', 0) == 0 || raw.Literals.empty(),
                      "a literal outside untagged data");
                Guarded([&] {
                    const ms::TmsIMAPResponse r = ms::ParseIMAPResponse(raw);
                    // The text of a status response ends at its line end.
                    Check(r.Status.empty() || raw.Literals.empty(), "a literal in status text");
                    if (r.Name == "FETCH")
                        (void)ms::ParseIMAPFetch(r);
                });
            }
        }
    });

    if (const auto decoded = ms::DecodeIMAPUTF7(input)) {
        const std::string wire = ms::EncodeIMAPUTF7(*decoded);
        Check(ms::DecodeIMAPUTF7(wire) == decoded, "folder name does not survive a round trip");
    }
    try {
        const std::string wire = ms::EncodeIMAPUTF7(input);
        Check(ms::DecodeIMAPUTF7(wire) == input, "UTF-8 name does not survive a round trip");
    } catch (const ms::Exception& e) {
        Check(typeid(e) == typeid(ms::Exception), "unexpected exception class from the encoder");
    }
    return 0;
}
