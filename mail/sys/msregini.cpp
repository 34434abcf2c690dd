/*
 * Keeps settings as text entries in an ini file below the user's configuration folder, named by a
 * registry-style key path. Construction maps the key path to a file, creates missing folders and
 * the file itself, and closes it again. From then on a read, write or delete builds its own
 * short-lived QSettings on the stored path while holding one process-wide lock. The number and
 * Boolean calls only convert text and leave the locking to ReadString and WriteString.
 */
#include "msregini.h"

#include "core/msexcept.h"
#include "core/msstrutils.h"

#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ms {

namespace {

// One lock for every settings operation of the process.
std::mutex& SettingsLock() {
    // The mutex is not recursive, so a method that holds it must not call ReadString or
    // WriteString.
    static std::mutex lock;
    return lock;
}

QString KeyOf(const std::string& Section, const std::string& Ident) {
    return QString::fromLocal8Bit(Section) + QLatin1Char('/') + QString::fromLocal8Bit(Ident);
}

// Creates every missing folder of Dir, the new ones private to the user.
void MakeFolders(const QString& Dir) {
    const QByteArray path = Dir.toLocal8Bit();
    std::string sofar;
    // The loop runs one step past the last character so that the last folder is made too: "/a/b"
    // calls mkdir for "/a" at the second slash and for "/a/b" at the end. At the first slash
    // nothing has been gathered yet and mkdir is skipped.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(path.size()); ++i) {
        if (i == static_cast<std::size_t>(path.size()) || path[static_cast<qsizetype>(i)] == '/') {
            if (!sofar.empty() && ::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST)
                RaiseLastOSError();
        }
        if (i < static_cast<std::size_t>(path.size()))
            sofar += path[static_cast<qsizetype>(i)];
    }
}

} // namespace

// For "\Software\Org\App" the parts left are Org and App, giving Org/App.conf below the
// configuration folder. A further part deepens the path, as in Org/App/Sub.conf.
QString TmsRegIniFile::PathForKey(const std::string& FileName) {
    QStringList parts =
        QString::fromLocal8Bit(FileName).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (!parts.isEmpty() &&
        parts.front().compare(QLatin1String("Software"), Qt::CaseInsensitive) == 0)
        parts.removeFirst();
    if (parts.size() < 2)
        return {};
    // A part such as ".." or one holding a slash could lead out of the configuration folder, so
    // the whole key is refused.
    for (const QString& p : parts) {
        if (p == QLatin1String(".") || p == QLatin1String("..") || p.contains(QLatin1Char('/')))
            return {};
    }
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        return {};
    const QString org = parts.takeFirst();
    return base + QLatin1Char('/') + org + QLatin1Char('/') + parts.join(QLatin1Char('/')) +
           QLatin1String(".conf");
}

TmsRegIniFile::TmsRegIniFile(const std::string& FileName, std::uint32_t Access)
    : TmsRegIniFile(FileName, PathForKey(FileName), Access) {}

TmsRegIniFile::TmsRegIniFile(std::string FileName, QString Path, std::uint32_t Access)
    : FFileName(std::move(FileName)), FPath(std::move(Path)), FAccess(Access) {
    // Never fall back to another place: a key we cannot map is an error.
    if (FPath.isEmpty())
        throw Exception("Unable to open settings key '" + FFileName + "'");
    Open();
}

TmsRegIniFile TmsRegIniFile::ForFile(const QString& Path) {
    return TmsRegIniFile(Path.toStdString(), Path, KEY_ALL_ACCESS);
}

TmsRegIniFile::TmsRegIniFile(TmsRegIniFile&& Other) noexcept
    : FFileName(std::move(Other.FFileName)), FPath(std::move(Other.FPath)), FAccess(Other.FAccess) {
}

void TmsRegIniFile::Open() {
    const qsizetype slash = FPath.lastIndexOf(QLatin1Char('/'));
    if (slash > 0)
        MakeFolders(FPath.left(slash));
    const QByteArray path = FPath.toLocal8Bit();
    // Without O_TRUNC the content of an existing file stays. A symbolic link as the last path
    // component makes the call fail.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        RaiseLastOSError();
    // The mode given to open counts only for a new file; this narrows one that already existed
    // with wider rights.
    const int rc = ::fchmod(fd, 0600);
    const int err = errno;
    ::close(fd);
    if (rc != 0)
        RaiseOSError(err);
}

void TmsRegIniFile::KeepPrivate() const {
    // The writer may have replaced the file; the scrambled password must stay private.
    ::chmod(FPath.toLocal8Bit().constData(), 0600);
}

std::string TmsRegIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                      const std::string& Default) const {
    std::lock_guard<std::mutex> guard(SettingsLock());
    QSettings settings(FPath, QSettings::IniFormat);
    const QVariant value = settings.value(KeyOf(Section, Ident));
    if (!value.isValid())
        return Default;
    // QSettings reads an unquoted comma-separated value as a string list, which is refused here
    // rather than flattened to text.
    if (value.typeId() != QMetaType::QString)
        throw Exception("Invalid data type for '" + Ident + "'");
    return value.toString().toLocal8Bit().toStdString();
}

void TmsRegIniFile::WriteString(const std::string& Section, const std::string& Ident,
                                const std::string& Value) {
    std::lock_guard<std::mutex> guard(SettingsLock());
    QSettings settings(FPath, QSettings::IniFormat);
    settings.setValue(KeyOf(Section, Ident), QString::fromLocal8Bit(Value));
    // setValue changes memory only; sync writes the file and settles the status tested below. The
    // mode is reset before that test, so it happens after a failed write as well.
    settings.sync();
    KeepPrivate();
    if (settings.status() != QSettings::NoError)
        throw Exception("Failed to set data for '" + Ident + "'");
}

std::int32_t TmsRegIniFile::ReadInteger(const std::string& Section, const std::string& Ident,
                                        std::int32_t Default) const {
    // A missing entry comes back as empty text and then takes the same way to Default as text that
    // is no number.
    const std::string text = ReadString(Section, Ident, std::string());
    return TryStrToInt(text).value_or(Default);
}

void TmsRegIniFile::WriteInteger(const std::string& Section, const std::string& Ident,
                                 std::int32_t Value) {
    WriteString(Section, Ident, std::to_string(Value));
}

bool TmsRegIniFile::ReadBool(const std::string& Section, const std::string& Ident,
                             bool Default) const {
    // Default travels as 1 or 0, so a stored "2" gives true, "0" gives false and "yes" gives
    // Default.
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TmsRegIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

void TmsRegIniFile::DeleteValue(const std::string& Section, const std::string& Ident) {
    std::lock_guard<std::mutex> guard(SettingsLock());
    QSettings settings(FPath, QSettings::IniFormat);
    // With nothing to remove, the file is not written again.
    if (!settings.contains(KeyOf(Section, Ident)))
        return;
    settings.remove(KeyOf(Section, Ident));
    settings.sync();
    KeepPrivate();
    if (settings.status() != QSettings::NoError)
        throw Exception("Failed to delete data for '" + Ident + "'");
}

} // namespace ms
