// Desktop notifications about new mail, through the session bus's notification service.
#pragma once

#include "service/NewMail.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QDBusServiceWatcher;

// The summary and body lines of the notification of one check. Name is the mailbox's name when
// there are several mailboxes (the summary is then prefixed with it), else empty. Without
// Details the body is empty.
struct TNewMailNotice {
    QString Summary;
    QStringList Lines;
    // A notice about checks that fail, not about mail: no new-mail category, no sound.
    bool Trouble = false;
};
// Sender and subject lose the bidirectional embedding, override and isolate controls, so that
// neither reads in another order nor reorders what follows it.
TNewMailNotice MakeNotice(const TNewMailResult& Result, const std::string& Name, bool Details);
// The notice that a mailbox's checks began to fail: Text is the failure as logged, Advice the
// sentence on what to do (or empty); Name as for MakeNotice.
TNewMailNotice MakeTroubleNotice(const std::string& Name, const std::string& Text,
                                 const std::string& Advice);

// Adds what a later check found to what a shown notification tells: the ids it counts, less
// those a whole listing no longer has, and the newest messages, the later check's first, at most
// as many as are counted.
void AddToShown(TNewMailResult& Shown, const TNewMailResult& Later);

// Escapes the characters the service's body markup would interpret.
QString EscapeMarkup(const QString& Text);

// The arguments of a mail reader command, split like a desktop entry's Exec line (quoting,
// escapes; field codes such as %u are dropped, %% is a percent sign); nothing for an empty
// command or one with an unterminated quote.
std::optional<std::vector<std::string>> MailReaderArguments(const std::string& Command);
// Starts the command without a shell, detached. False with Error set when it cannot be started.
bool StartMailReader(const std::string& Command, std::string& Error);

// Sends one notification per mailbox and check, each replacing that mailbox's previous one.
// Every call to the service is asynchronous: nothing here waits for it; a mailbox's next
// notification waits for the service's answer to its last one. A missing service, or an error
// from it, is logged once per run. The service's capabilities are asked again whenever another
// process takes its name; the notifications of the last one are then gone. Main thread only.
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
    // The notification of a check (MakeNotice). While the mailbox's last one is still shown and
    // the mail has not been looked at since, it tells the new messages of both.
    void Notify(const std::string& Mailbox, const TNewMailResult& Result, const std::string& Name,
                bool Details);
    // The user looked at the mail: the next notification of every mailbox tells its own check.
    void MailLookedAt();
    // A mailbox's checks began to fail, or work again: one notification of its own (apart from
    // its new-mail one) comes, and goes with the recovery.
    void NotifyTrouble(const std::string& Mailbox, const TNewMailNotice& Notice);
    void ClearTrouble(const std::string& Mailbox);
    // The key OnActivated and NotificationId know a mailbox's trouble notification by.
    static std::string TroubleKey(const std::string& Mailbox) { return "trouble:" + Mailbox; }

    // The user chose a mailbox's notification (its default action).
    std::function<void(const std::string& Mailbox)> OnActivated;
    // One line for the activity log; at most one per run. Must not raise.
    std::function<void(const std::string& Line)> OnLog;
    // Whether the notifications ask the desktop for its new-mail sound.
    bool PlaySound = true;

    // The id the service gave the mailbox's last notification, 0 when none.
    std::uint32_t NotificationId(const std::string& Mailbox) const;

private slots:
    void ActionInvoked(uint Id, const QString& Action);
    void NotificationClosed(uint Id, uint Reason);
    void OwnerChanged();

private:
    void AskCapabilities();
    // Sends the waiting notices of the mailboxes with no call under way.
    void SendWaiting();
    void Send(const std::string& Mailbox, const TNewMailNotice& Notice);
    void LogOnce(const std::string& Line);
    void Close(std::uint32_t Id);

    QDBusConnection FBus;
    QDBusServiceWatcher* FOwner = nullptr;
    // The service's capabilities are asked once per owner; notices wait for the answer.
    enum class TCaps { Unknown, Asking, Known } FCaps = TCaps::Unknown;
    bool FMarkup = false;
    // Counts the owners of the service: an answer from an earlier one is not used.
    std::uint64_t FOwnerNumber = 0;
    std::map<std::string, TNewMailNotice> FWaiting;
    std::set<std::string> FSending;
    // Trouble notifications that went away while the service was still showing them.
    std::set<std::string> FCloseWhenShown;
    std::map<std::string, std::uint32_t> FIds;
    // What each mailbox's notification tells, while it is shown or on its way.
    std::map<std::string, TNewMailResult> FShown;
    bool FLogged = false;
};
