#include "service/ActivityLog.h"

#include "core/msexcept.h"
#include "core/msstream.h"
#include "core/msstrutils.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <utility>

TActivityLog::TActivityLog(std::string Folder, std::function<bool()> LogToFile, QObject* Parent)
    : QObject(Parent), FFolder(std::move(Folder)), FLogToFile(std::move(LogToFile)) {
    Now = [] { return std::chrono::system_clock::now(); };
}

std::string TActivityLog::FormatDateTime(std::chrono::system_clock::time_point Time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(Time);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[128];
    const std::size_t n = std::strftime(text, sizeof text, "%x %X", &local);
    return std::string(text, n);
}

void TActivityLog::LogMessage(const std::string& Text) {
    // One reading of the clock: a line stamped just before midnight stays in that day's file.
    const auto time = Now();
    // Server replies end up in here; a terminal showing the file must not run their escapes.
    const std::string line = FormatDateTime(time) + " - " + ms::EscapeControls(Text);
    emit LineAdded(QString::fromLocal8Bit(line));
    if (FLogToFile && FLogToFile()) {
        FLineTime = time;
        try {
            WriteToLogFile(line);
        } catch (...) {
            FLineTime.reset();
            throw;
        }
        FLineTime.reset();
    }
}

std::string TActivityLog::GetLogFileName() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(FLineTime.value_or(Now()));
    std::tm local{};
    ::localtime_r(&t, &local);
    char day[16];
    const std::size_t n = std::strftime(day, sizeof day, "%Y%m%d", &local);
    return FFolder + std::string(day, n) + ".txt";
}

void TActivityLog::WriteToLogFile(const std::string& Line) {
    // The platform's text for the failing call, as a file input/output error.
    try {
        ms::TFileStream file(GetLogFileName(), ms::TFileMode::fmAppend);
        file.WriteString(Line + "\r\n");
        file.Close();
    } catch (const ms::EOSError& e) {
        throw ms::EInOutError(std::strerror(e.ErrorCode()));
    }
}

void TActivityLog::CreateFolder() const {
    const std::string& path = FFolder;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                throw ms::EInOutError(std::strerror(errno));
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw ms::EInOutError(std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw ms::EInOutError(std::strerror(ENOTDIR));
}
