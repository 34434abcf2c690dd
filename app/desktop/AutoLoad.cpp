/*
 * Switches start at login on and off by writing or removing a desktop entry, and reads that entry
 * back to tell whether it names a given program. SetAutoLoad encodes the path with QuoteExecPath;
 * ReadAutoLoadValue picks the Exec line with EntryValue and decodes it with SplitExecValue. The
 * two codecs must stay in step, or IsAutoLoadEnabled would not recognise an entry written here. No
 * state is held in memory: the entry on disk is the only record.
 */
#include "desktop/AutoLoad.h"

#include "core/msexcept.h"
#include "core/msstrutils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Paths travel as raw bytes in std::string; this and QFile::encodeName are the two crossings to
// and from QString.
QString FileName(const std::string& Path) {
    return QFile::decodeName(QByteArray(Path.data(), static_cast<qsizetype>(Path.size())));
}

// The characters that take a backslash inside a quoted argument. Quoting and splitting share this
// set so that one undoes the other.
constexpr std::string_view ExecSpecials = "\"`$\\";

// Decoding replaces malformed bytes with a substitute character, so bad input no longer matches
// itself after the round trip.
bool ValidUtf8(const std::string& Text) {
    const QByteArray bytes(Text.data(), static_cast<qsizetype>(Text.size()));
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// The last assignment of Key in the [Desktop Entry] group.
std::optional<std::string> EntryValue(const std::string& Text, std::string_view Key) {
    std::optional<std::string> found;
    bool inEntry = false;
    std::size_t start = 0;
    while (start < Text.size()) {
        std::size_t end = Text.find('\n', start);
        if (end == std::string::npos)
            end = Text.size();
        std::string_view line(Text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Any other group header switches matching off again, so an Exec line in a later group
            // is not picked up.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inEntry || equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        // Spaces around the equals sign do not count: "Exec = /a" gives the key "Exec" and the
        // value "/a".
        while (!key.empty() && key.back() == ' ')
            key.remove_suffix(1);
        if (key != Key)
            continue;
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        found = std::string(value);
    }
    return found;
}

// An entry larger than this is not ours.
constexpr qint64 MaxEntrySize = 64 * 1024;

} // namespace

std::string AutoLoadEntryPath() {
    // The generic location carries no organisation or application name, which leaves autostart
    // directly under the shared configuration folder.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QByteArray path = QFile::encodeName(folder + "/autostart/kvPostwatch.desktop");
    return std::string(path.constData(), static_cast<std::size_t>(path.size()));
}

// Needs the QCoreApplication object to exist already.
std::string ExecutablePath() {
    const QByteArray path = QFile::encodeName(QCoreApplication::applicationFilePath());
    return std::string(path.constData(), static_cast<std::size_t>(path.size()));
}

// Works in two layers, quoting first and string escapes second. The path /opt/a$b becomes
// "/opt/a\$b" after quoting and "/opt/a\\$b" in the file; a literal backslash in a path ends up as
// four.
std::string QuoteExecPath(const std::string& Path) {
    if (!ValidUtf8(Path))
        throw ms::Exception("The program's path is not valid UTF-8 and cannot be started at logon");
    std::string quoted = "\"";
    for (char c : Path) {
        // Compared as unsigned, so the bytes of multi-byte UTF-8 characters are not negative and
        // do not fall below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F)
            throw ms::Exception(
                "The program's path holds control characters and cannot be started at logon");
        if (ExecSpecials.find(c) != std::string_view::npos)
            quoted.push_back('\\');
        if (c == '%')
            quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');

    // The string escapes apply on top of the quoting.
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value.push_back(c);
        }
    }
    return value;
}

std::optional<std::vector<std::string>> SplitExecValue(std::string_view Value) {
    std::string text;
    for (std::size_t i = 0; i < Value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (Value[i] != '\\' || i + 1 == Value.size()) {
            text.push_back(Value[i]);
            continue;
        }
        switch (Value[++i]) {
        case 's':
            text.push_back(' ');
            break;
        case 'n':
            text.push_back('\n');
            break;
        case 't':
            text.push_back('\t');
            break;
        case 'r':
            text.push_back('\r');
            break;
        case '\\':
            text.push_back('\\');
            break;
        default:
            // Not a string escape: left for the quoting rules.
            text.push_back('\\');
            text.push_back(Value[i]);
        }
    }

    std::vector<std::string> args;
    std::string current;
    // Tracks whether an argument has begun, separately from its text, so that an empty pair of
    // quotes still yields one empty argument.
    bool inArg = false;
    bool inQuote = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inQuote) {
            // Within quotes a backslash is dropped only before one of the special characters;
            // before anything else it stays in the argument.
            if (c == '\\' && i + 1 < text.size() &&
                ExecSpecials.find(text[i + 1]) != std::string_view::npos)
                current.push_back(text[++i]);
            else if (c == '"')
                inQuote = false;
            else
                current.push_back(c);
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inArg)
                args.push_back(std::move(current));
            current.clear();
            inArg = false;
        } else if (c == '"') {
            inQuote = true;
            inArg = true;
        } else {
            current.push_back(c);
            inArg = true;
        }
    }
    if (inQuote)
        return std::nullopt;
    if (inArg)
        args.push_back(std::move(current));
    // A literal percent sign is doubled so that it is no field code.
    for (std::string& arg : args) {
        std::string plain;
        for (std::size_t i = 0; i < arg.size(); ++i) {
            plain.push_back(arg[i]);
            // Skips the second sign of a pair, so "50%%" becomes "50%", while a lone one, as in
            // "%U", is left alone.
            if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%')
                ++i;
        }
        arg = std::move(plain);
    }
    return args;
}

std::string ReadAutoLoadValue() {
    QFile file(FileName(AutoLoadEntryPath()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxEntrySize)
        return {};
    const QByteArray bytes = file.read(MaxEntrySize);
    const std::string text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // A hidden entry is the desktop's way of switching it off.
    if (EntryValue(text, "Hidden") == "true")
        return {};
    const std::optional<std::string> exec = EntryValue(text, "Exec");
    if (!exec)
        return {};
    const std::optional<std::vector<std::string>> args = SplitExecValue(*exec);
    // Exactly one argument means the entry runs a bare program, and its decoded path is returned.
    // With further arguments the raw value goes back instead, so "/opt/app --x" does not compare
    // equal to "/opt/app".
    if (args && args->size() == 1)
        return args->front();
    return *exec;
}

bool IsAutoLoadEnabled(const std::string& ExePath) {
    return ms::LowerCase(ReadAutoLoadValue()) == ms::LowerCase(ExePath);
}

bool IsAutoLoadEnabled() {
    return IsAutoLoadEnabled(ExecutablePath());
}

void SetAutoLoad(bool Enable, const std::string& ExePath) {
    const std::string path = AutoLoadEntryPath();
    if (!Enable) {
        // ENOENT and ENOTDIR both mean that there is no entry at this path, which is the state
        // asked for.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
            throw ms::EInOutError("Cannot remove " + path + ": " + std::strerror(errno));
        return;
    }
    // The text is built before the disk is touched, so a path that QuoteExecPath refuses leaves an
    // existing entry unchanged.
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Kestrava Postwatch\n"
                              "Comment=Watches mailboxes from the notification area\n"
                              "Exec=" +
                              QuoteExecPath(ExePath) +
                              "\n"
                              "Icon=com.kestrava.Postwatch\n"
                              "Terminal=false\n";
    const QString name = FileName(path);
    // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed
    // write keeps the earlier entry.
    QSaveFile file(name);
    // The order matters: the folder has to exist before the open, and a short write stops the
    // chain before commit.
    const bool written = QDir().mkpath(QFileInfo(name).path()) && file.open(QIODevice::WriteOnly) &&
                         file.write(entry.data(), static_cast<qint64>(entry.size())) ==
                             static_cast<qint64>(entry.size()) &&
                         file.commit();
    if (!written)
        throw ms::EInOutError("Cannot write " + path + ": " +
                              file.errorString().toLocal8Bit().toStdString());
}

void SetAutoLoad(bool Enable) {
    SetAutoLoad(Enable, ExecutablePath());
}
