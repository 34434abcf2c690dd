// Desktop notifications about new mail, through the session bus's notification service.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct TNewMailResult;

// The summary and body lines of the notification of one check. Name is the mailbox's name when
// there are several mailboxes (the summary is then prefixed with it), else empty. Without
// Details the body is empty.
struct TNewMailNotice {
    QString Summary;
    QStringList Lines;
};
TNewMailNotice MakeNotice(const TNewMailResult& Result, const std::string& Name, bool Details);

// Escapes the characters the service's body markup would interpret.
QString EscapeMarkup(const QString& Text);

// The arguments of a mail reader command, split like a desktop entry's Exec line (quoting,
// escapes; field codes such as %u are dropped, %% is a percent sign); nothing for an empty
// command or one with an unterminated quote.
std::optional<std::vector<std::string>> MailReaderArguments(const std::string& Command);
// Starts the command without a shell, detached. False with Error set when it cannot be started.
bool StartMailReader(const std::string& Command, std::string& Error);

// Sends one notification per mailbox and check, each replacing that mailbox's previous one.
// Every call to the service is asynchronous: nothing here waits for it. A missing service, or an
// error from it, is logged once per run. Main thread only.
class TNewMailNotifier : public QObject {
    Q_OBJECT

public:
    static constexpr const char* Service = "org.freedesktop.Notifications";
    static constexpr const char* Path = "/org/freedesktop/Notifications";
    static constexpr const char* Interface = "org.freedesktop.Notifications";
    // The icon name of the program, as installed in the icon theme.
    static constexpr const char* IconName = "com.kestrava.Postwatch";

    explicit TNewMailNotifier(QDBusConnection Bus = QDBusConnection::sessionBus(),
                              QObject* Parent = nullptr);

    // Mailbox identifies the mailbox (its settings group): its notification replaces the last
    // one of the same mailbox.
    void Notify(const std::string& Mailbox, const TNewMailNotice& Notice);

    // The user chose a mailbox's notification (its default action).
    std::function<void(const std::string& Mailbox)> OnActivated;
    // One line for the activity log; at most one per run. Must not raise.
    std::function<void(const std::string& Line)> OnLog;

    // The id the service gave the mailbox's last notification, 0 when none.
    std::uint32_t NotificationId(const std::string& Mailbox) const;

private slots:
    void ActionInvoked(uint Id, const QString& Action);
    void NotificationClosed(uint Id, uint Reason);

private:
    void AskCapabilities();
    void Send(const std::string& Mailbox, const TNewMailNotice& Notice);
    void LogOnce(const std::string& Line);

    QDBusConnection FBus;
    // The service's capabilities are asked once; notices wait for the answer.
    enum class TCaps { Unknown, Asking, Known } FCaps = TCaps::Unknown;
    bool FMarkup = false;
    std::map<std::string, TNewMailNotice> FWaiting;
    std::map<std::string, std::uint32_t> FIds;
    bool FLogged = false;
};
