#include "desktop/MailReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStringList>

#include <vector>

namespace {

constexpr const char* MailtoType = "x-scheme-handler/mailto";

QString EnvironmentPath(const char* Name, const QString& Fallback) {
    const QString value = QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(Name));
    // Only absolute paths count: a relative one would depend on where the program was started.
    return value.startsWith(QLatin1Char('/')) ? value : Fallback;
}

QStringList EnvironmentPaths(const char* Name, const QString& Fallback) {
    const QString value = QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(Name));
    QStringList paths;
    for (const QString& path : value.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (path.startsWith(QLatin1Char('/')))
            paths << path;
    return paths.isEmpty() ? Fallback.split(QLatin1Char(':')) : paths;
}

// The entries of one group of a desktop-style key file, without localised keys' variants.
std::vector<std::pair<QString, QString>> ReadGroup(const QString& Path, const QString& Group) {
    std::vector<std::pair<QString, QString>> entries;
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    bool inGroup = false;
    // Association files and desktop entries are small; a huge one is no file of either kind.
    const QByteArray text = file.read(1024 * 1024);
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1Char('[') + Group + QLatin1Char(']');
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (inGroup && eq > 0)
            entries.emplace_back(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return entries;
}

QString Value(const std::vector<std::pair<QString, QString>>& Entries, const QString& Key) {
    for (const auto& [key, value] : Entries)
        if (key == Key)
            return value;
    return {};
}

// The value of a string key as the desktop entry format escapes it.
QString Unescape(const QString& Text) {
    QString out;
    for (qsizetype i = 0; i < Text.size(); ++i) {
        if (Text[i] != QLatin1Char('\\') || i + 1 == Text.size()) {
            out += Text[i];
            continue;
        }
        const QChar next = Text[++i];
        if (next == QLatin1Char('s'))
            out += QLatin1Char(' ');
        else if (next == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else if (next == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else
            out += QLatin1Char('\\') + next; // for the Exec rules to read
    }
    return out;
}

// The command of a desktop entry of that id in the application folders; nothing when there is
// no such entry, it is hidden or it has no command.
std::optional<std::string> EntryCommand(const QString& Id, const QStringList& ApplicationDirs) {
    // A desktop file id names no folder outside the application folders.
    if (!Id.endsWith(QLatin1String(".desktop")) || Id.contains(QLatin1Char('/')) ||
        Id.startsWith(QLatin1Char('.')))
        return std::nullopt;
    for (const QString& dir : ApplicationDirs) {
        // "vendor-app.desktop" may also live as "vendor/app.desktop".
        QStringList candidates{dir + QLatin1Char('/') + Id};
        const qsizetype dash = Id.indexOf(QLatin1Char('-'));
        if (dash > 0)
            candidates << dir + QLatin1Char('/') + Id.left(dash) + QLatin1Char('/') +
                              Id.mid(dash + 1);
        for (const QString& path : candidates) {
            if (!QFileInfo(path).isFile())
                continue;
            const auto entry = ReadGroup(path, QStringLiteral("Desktop Entry"));
            if (Value(entry, QStringLiteral("Hidden")) == QLatin1String("true"))
                return std::nullopt;
            const QString exec = Unescape(Value(entry, QStringLiteral("Exec")));
            if (exec.isEmpty())
                return std::nullopt;
            return exec.toStdString();
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> DefaultMailReaderCommand() {
    const QString home = QDir::homePath();
    const QString configHome = EnvironmentPath("XDG_CONFIG_HOME", home + "/.config");
    const QString dataHome = EnvironmentPath("XDG_DATA_HOME", home + "/.local/share");
    QStringList applications{dataHome + "/applications"};
    for (const QString& dir : EnvironmentPaths("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        applications << dir + "/applications";
    // The association files in the order the desktops read them: the configuration folders, then
    // the application folders, the current desktop's own file first in each.
    QStringList folders{configHome};
    folders << EnvironmentPaths("XDG_CONFIG_DIRS", "/etc/xdg");
    folders << applications;
    QStringList desktops;
    for (const QString& d : QProcessEnvironment::systemEnvironment()
                                .value(QStringLiteral("XDG_CURRENT_DESKTOP"))
                                .split(QLatin1Char(':'), Qt::SkipEmptyParts))
        desktops << d.toLower();
    for (const QString& folder : folders) {
        QStringList files;
        for (const QString& d : desktops)
            files << folder + QLatin1Char('/') + d + QStringLiteral("-mimeapps.list");
        files << folder + QStringLiteral("/mimeapps.list");
        for (const QString& file : files) {
            const QString ids = Value(ReadGroup(file, QStringLiteral("Default Applications")),
                                      QString::fromLatin1(MailtoType));
            for (const QString& id : ids.split(QLatin1Char(';'), Qt::SkipEmptyParts))
                if (auto command = EntryCommand(id.trimmed(), applications))
                    return command;
        }
    }
    return std::nullopt;
}
