#include "desktop/NewMailNotifier.h"

#include "desktop/AutoLoad.h"
#include "service/NewMail.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QProcess>
#include <QVariantMap>

#include <algorithm>

namespace {

// The letters of the field codes of an Exec line, deprecated ones included.
constexpr std::string_view FieldCodes = "fFuUdDnNickvm";

// Message text without the controls that embed, override or isolate a direction: the text
// of a message shows in its own order and leaves the order of what follows alone.
QString WithoutDirectionControls(const std::string& Text) {
    QString text = QString::fromUtf8(Text);
    text.removeIf([](QChar C) {
        const char16_t u = C.unicode();
        return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    });
    return text;
}

} // namespace

TNewMailNotice MakeNotice(const TNewMailResult& Result, const std::string& Name, bool Details) {
    TNewMailNotice notice;
    notice.Summary = QString::fromStdString(NewMessagesText(Result.NewCount()));
    if (!Name.empty())
        notice.Summary = QString::fromUtf8(Name) + QStringLiteral(": ") + notice.Summary;
    if (!Details)
        return notice;
    for (const TNewMessage& message : Result.Newest)
        notice.Lines << WithoutDirectionControls(message.Sender) + QStringLiteral(u" \u2014 ") +
                            WithoutDirectionControls(message.Subject);
    const std::size_t shown = Result.Newest.size();
    if (static_cast<std::size_t>(Result.NewCount()) > shown)
        notice.Lines << QStringLiteral("and %1 more")
                            .arg(Result.NewCount() - static_cast<std::int32_t>(shown));
    return notice;
}

TNewMailNotice MakeTroubleNotice(const std::string& Name, const std::string& Text,
                                 const std::string& Advice) {
    TNewMailNotice notice;
    notice.Trouble = true;
    notice.Summary = Name.empty()
                         ? QStringLiteral("Checking mail failed")
                         : QString::fromUtf8(Name) + QStringLiteral(": checking mail failed");
    // The server's words, as the log shows them.
    notice.Lines << WithoutDirectionControls(Text);
    if (!Advice.empty())
        notice.Lines << QString::fromUtf8(Advice);
    return notice;
}

void AddToShown(TNewMailResult& Shown, const TNewMailResult& Later) {
    if (Later.WholeListing) {
        const std::set<std::string> listed(Later.ListedIds.begin(), Later.ListedIds.end());
        std::erase_if(Shown.NewIds, [&listed](const std::string& Id) { return !listed.count(Id); });
    }
    std::set<std::string> counted(Shown.NewIds.begin(), Shown.NewIds.end());
    for (const std::string& id : Later.NewIds)
        if (counted.insert(id).second)
            Shown.NewIds.push_back(id);
    // The later check's messages arrived last. Which of the earlier ones a listing dropped is not
    // known: the oldest lines go first.
    std::vector<TNewMessage> newest = Later.Newest;
    newest.insert(newest.end(), Shown.Newest.begin(), Shown.Newest.end());
    newest.resize(std::min({newest.size(), TNewMailTracker::MaxShown, Shown.NewIds.size()}));
    Shown.Newest = std::move(newest);
    Shown.Tracked = true;
}

QString EscapeMarkup(const QString& Text) {
    return Text.toHtmlEscaped();
}

std::optional<std::vector<std::string>> MailReaderArguments(const std::string& Command) {
    // Field codes go before the split; "%%" is left for it to turn into "%".
    std::string text;
    for (std::size_t i = 0; i < Command.size(); ++i) {
        if (Command[i] == '%' && i + 1 < Command.size()) {
            if (Command[i + 1] == '%') {
                text += "%%";
                ++i;
                continue;
            }
            if (FieldCodes.find(Command[i + 1]) != std::string_view::npos) {
                ++i;
                continue;
            }
        }
        text.push_back(Command[i]);
    }
    auto args = SplitExecValue(text);
    if (!args || args->empty())
        return std::nullopt;
    return args;
}

bool StartMailReader(const std::string& Command, std::string& Error) {
    const auto args = MailReaderArguments(Command);
    if (!args) {
        Error = "The mail reader command cannot be split into a program and its arguments";
        return false;
    }
    QStringList rest;
    for (std::size_t i = 1; i < args->size(); ++i)
        rest << QString::fromStdString((*args)[i]);
    QProcess process;
    process.setProgram(QString::fromStdString(args->front()));
    process.setArguments(rest);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        Error = "The mail reader cannot be started: " + process.errorString().toStdString();
        return false;
    }
    return true;
}

TNewMailNotifier::TNewMailNotifier(QDBusConnection Bus, QObject* Parent)
    : QObject(Parent), FBus(std::move(Bus)) {
    if (!FBus.isConnected())
        return;
    FBus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(ActionInvoked(uint, QString)));
    FBus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(NotificationClosed(uint, uint)));
    FOwner = new QDBusServiceWatcher(QString::fromLatin1(Service), FBus,
                                     QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(FOwner, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &TNewMailNotifier::OwnerChanged);
}

void TNewMailNotifier::LogOnce(const std::string& Line) {
    if (FLogged)
        return;
    FLogged = true;
    if (OnLog)
        OnLog(Line);
}

std::uint32_t TNewMailNotifier::NotificationId(const std::string& Mailbox) const {
    const auto it = FIds.find(Mailbox);
    return it == FIds.end() ? 0 : it->second;
}

void TNewMailNotifier::Notify(const std::string& Mailbox, const TNewMailResult& Result,
                              const std::string& Name, bool Details) {
    if (!FBus.isConnected()) {
        Notify(Mailbox, MakeNotice(Result, Name, Details));
        return;
    }
    TNewMailResult& shown = FShown[Mailbox];
    AddToShown(shown, Result);
    Notify(Mailbox, MakeNotice(shown, Name, Details));
}

void TNewMailNotifier::MailLookedAt() {
    FShown.clear();
}

void TNewMailNotifier::NotifyTrouble(const std::string& Mailbox, const TNewMailNotice& Notice) {
    // Without a bus the tray shows the trouble; the missing notifications are told with new mail.
    if (!FBus.isConnected())
        return;
    FCloseWhenShown.erase(TroubleKey(Mailbox));
    Notify(TroubleKey(Mailbox), Notice);
}

void TNewMailNotifier::ClearTrouble(const std::string& Mailbox) {
    const std::string key = TroubleKey(Mailbox);
    FWaiting.erase(key);
    if (FSending.count(key))
        FCloseWhenShown.insert(key); // its id is not known yet
    if (const auto it = FIds.find(key); it != FIds.end()) {
        Close(it->second);
        FIds.erase(it);
    }
}

void TNewMailNotifier::Close(std::uint32_t Id) {
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface,
                                                       QStringLiteral("CloseNotification"));
    call << static_cast<uint>(Id);
    // Nothing to wait for: a notification already gone is no error worth telling.
    FBus.asyncCall(call);
}

void TNewMailNotifier::Notify(const std::string& Mailbox, const TNewMailNotice& Notice) {
    if (!FBus.isConnected()) {
        LogOnce("Desktop notifications are not available: no session bus");
        return;
    }
    // Before the service has given an id to the mailbox's last notification another one would
    // not replace it.
    if (FCaps == TCaps::Known && !FSending.count(Mailbox)) {
        Send(Mailbox, Notice);
        return;
    }
    // Only the latest notice of a mailbox is worth showing once the answer is in.
    FWaiting[Mailbox] = Notice;
    AskCapabilities();
}

void TNewMailNotifier::AskCapabilities() {
    if (FCaps != TCaps::Unknown)
        return;
    FCaps = TCaps::Asking;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, owner = FOwnerNumber](QDBusPendingCallWatcher* Watcher) {
                Watcher->deleteLater();
                if (owner != FOwnerNumber)
                    return; // asked again of the new owner
                const QDBusPendingReply<QStringList> reply = *Watcher;
                // Without an answer the body goes as plain text: nothing is escaped that the
                // service would then show literally.
                FMarkup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
                FCaps = TCaps::Known;
                SendWaiting();
            });
}

void TNewMailNotifier::SendWaiting() {
    std::vector<std::pair<std::string, TNewMailNotice>> ready;
    for (auto it = FWaiting.begin(); it != FWaiting.end();) {
        if (FSending.count(it->first)) {
            ++it;
            continue;
        }
        ready.emplace_back(it->first, std::move(it->second));
        it = FWaiting.erase(it);
    }
    for (const auto& [mailbox, notice] : ready)
        Send(mailbox, notice);
}

void TNewMailNotifier::Send(const std::string& Mailbox, const TNewMailNotice& Notice) {
    QStringList lines = Notice.Lines;
    if (FMarkup) {
        for (QString& line : lines)
            line = EscapeMarkup(line);
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(IconName));
    if (!Notice.Trouble) {
        hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
        // The sound theme's name for it: desktops that play sounds play this one.
        if (PlaySound)
            hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-email"));
    }
    call << QStringLiteral("Postwatch") << static_cast<uint>(NotificationId(Mailbox))
         << QString::fromLatin1(IconName) << Notice.Summary << lines.join(QLatin1Char('\n'))
         << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints
         << static_cast<int>(-1);
    FSending.insert(Mailbox);
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, Mailbox, owner = FOwnerNumber,
             trouble = Notice.Trouble](QDBusPendingCallWatcher* Watcher) {
                Watcher->deleteLater();
                if (owner != FOwnerNumber)
                    return; // its notifications went with the last owner
                FSending.erase(Mailbox);
                const QDBusPendingReply<uint> reply = *Watcher;
                if (reply.isError()) {
                    // Nothing new is shown; a notice that waits still tells all it was made of.
                    if (!FWaiting.count(Mailbox))
                        FShown.erase(Mailbox);
                    // The service may come later: its capabilities are asked again then.
                    FCaps = TCaps::Unknown;
                    // Told with new mail only: trouble shows in the tray anyway.
                    if (!trouble)
                        LogOnce("Desktop notification failed: " +
                                reply.error().message().toStdString());
                    if (!FWaiting.empty())
                        AskCapabilities();
                    return;
                }
                FIds[Mailbox] = reply.value();
                if (FCloseWhenShown.erase(Mailbox) > 0) {
                    Close(reply.value());
                    FIds.erase(Mailbox);
                }
                SendWaiting();
            });
}

void TNewMailNotifier::OwnerChanged() {
    // Another process has the name, or none: the notifications shown went with the last one.
    ++FOwnerNumber;
    FCaps = TCaps::Unknown;
    FSending.clear();
    FCloseWhenShown.clear();
    FIds.clear();
    for (auto it = FShown.begin(); it != FShown.end();)
        it = FWaiting.count(it->first) ? std::next(it) : FShown.erase(it);
    if (!FWaiting.empty())
        AskCapabilities();
}

void TNewMailNotifier::ActionInvoked(uint Id, const QString& Action) {
    if (Action != QLatin1String("default"))
        return;
    for (const auto& [mailbox, id] : FIds) {
        if (id == Id && id != 0) {
            const std::string which = mailbox;
            if (OnActivated)
                OnActivated(which);
            return;
        }
    }
}

void TNewMailNotifier::NotificationClosed(uint Id, uint) {
    // Closed by the user or expired: the next notification of its mailbox tells its own check.
    for (auto it = FIds.begin(); it != FIds.end(); ++it) {
        if (it->second == Id) {
            FShown.erase(it->first);
            FIds.erase(it);
            return;
        }
    }
}
