// msgbuild: writes a mail message with a short text and the given files attached.
//
//   msgbuild OUTPUT FILE...
//
// Each attachment's content type follows its file name; the message is written as MIME text
// with CR LF line ends.
#include <kestrava/mail/core/msstream.h>
#include <kestrava/mail/message/msmsg.h>
#include <kestrava/mail/message/msmsgcls.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: msgbuild OUTPUT FILE...\n", stderr);
        return 2;
    }
    try {
        ms::TmsMessage message;
        message.Sender().SetName("Sam Sender");
        message.Sender().SetAddress("sam@example.org");
        message.Recipients().Add(
            std::make_unique<ms::TmsMailAddress>("Rita Reader", "rita@example.org"));
        message.SetSubject("The files you asked for");
        message.Body().Add("Hello Rita,");
        message.Body().Add("");
        message.Body().Add("the files are attached.");

        for (int i = 2; i < argc; ++i) {
            auto item = std::make_unique<ms::TmsAttItem>();
            item->Stream().LoadFromFile(argv[i]);
            item->SetFileName(ms::ExtractFilePart(argv[i])); // also sets the content type
            message.Attachments().Add(std::move(item));
        }

        ms::TFileStream out(argv[1], ms::TFileMode::fmCreate);
        message.SaveToStream(out);
    } catch (const ms::Exception& e) {
        std::fprintf(stderr, "msgbuild: %s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
