// msgparts: what a message file holds: sender, recipients, subject, text and attachments.
//
//   msgparts FILE [--extract DIR]
//
// With --extract the attachments are saved into DIR, which must exist. Their names come from the
// message, so only the file part of a name is used and an existing file is never replaced.
#include <kestrava/mail/message/msmsg.h>
#include <kestrava/mail/message/msmsgcls.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string Address(const ms::TmsMailAddress& a) {
    if (a.Name().empty())
        return a.Address().str();
    return a.Name().str() + " <" + a.Address().str() + ">";
}

// Saves one attachment as DIR/<its file name>; false (with a message) when it cannot.
bool Extract(const std::string& dir, const ms::TmsAttItem& item) {
    const std::string name = ms::ExtractFilePart(item.FileName().str());
    if (name.empty() || name == "." || name == "..") {
        std::fprintf(stderr, "msgparts: not saved, no usable file name: \"%s\"\n",
                     item.FileName().c_str());
        return false;
    }
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "msgparts: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const std::string& data = item.Stream().Data();
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "msgparts: %s: %s\n", path.c_str(), std::strerror(errno));
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string file, dir;
    if (argc == 2) {
        file = argv[1];
    } else if (argc == 4 && std::string(argv[2]) == "--extract") {
        file = argv[1];
        dir = argv[3];
    } else {
        std::fputs("usage: msgparts FILE [--extract DIR]\n", stderr);
        return 2;
    }

    ms::TmsMessage message;
    try {
        message.LoadFromFile(file);
    } catch (const ms::Exception& e) {
        std::fprintf(stderr, "msgparts: %s\n", e.Message().c_str());
        return 1;
    }

    std::printf("From: %s\n", Address(message.Sender()).c_str());
    for (int i = 0; i < message.Recipients().Count(); ++i)
        std::printf("To: %s\n", Address(message.Recipients()[i]).c_str());
    std::printf("Subject: %s\n", message.Subject().c_str());
    std::printf("Content-Type: %s\n", message.ContentType().c_str());
    std::printf("Text: %d lines\n", message.Body().Count());
    bool saved = true;
    for (int i = 0; i < message.Attachments().Count(); ++i) {
        const ms::TmsAttItem& item = message.Attachments()[i];
        std::printf("Attachment: %s (%s, %lld bytes)\n", item.FileName().c_str(),
                    item.ContentType().c_str(),
                    static_cast<long long>(item.Stream().Data().size()));
        if (!dir.empty())
            saved = Extract(dir, item) && saved;
    }
    return saved ? 0 : 1;
}
