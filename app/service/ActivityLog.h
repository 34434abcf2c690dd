#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// The activity log: each message becomes one time-stamped line, handed to the view and, while
// the setting asks for it, appended to the file of the day. Main thread only; the check workers
// hand their lines over synchronously (TCheckerContext).
class TActivityLog : public QObject {
    Q_OBJECT

public:
    using TClock = std::function<std::chrono::system_clock::time_point()>;

    // Folder ends in a slash. LogToFile is asked for every line; without it no file is written.
    TActivityLog(std::string Folder, std::function<bool()> LogToFile, QObject* Parent = nullptr);

    // Records one message: LineAdded first, then the file. Control characters in the text show
    // as \xNN. Raises ms::EInOutError when the file fails; the view has the line by then.
    void LogMessage(const std::string& Text);
    // Creates every missing folder of Folder, the new ones private to the user; raises
    // ms::EInOutError when that fails or Folder is no folder.
    void CreateFolder() const;
    // Appends one finished line to the file of the day; opened and closed for every line.
    void WriteToLogFile(const std::string& Line);
    // The folder, the local date as yyyymmdd, ".txt".
    std::string GetLogFileName() const;

    const std::string& Folder() const noexcept { return FFolder; }
    // Without it lines go to the view only (after the settings store is gone).
    void SetLogToFile(std::function<bool()> LogToFile) { FLogToFile = std::move(LogToFile); }

    // The clock of the log (tests set it).
    TClock Now;
    // The user's short date and long time.
    static std::string FormatDateTime(std::chrono::system_clock::time_point Time);

signals:
    void LineAdded(const QString& Line);

private:
    std::string FFolder;
    std::function<bool()> FLogToFile;
    // The time stamp of the line being written, so its file is named by the same moment.
    std::optional<std::chrono::system_clock::time_point> FLineTime;
};
