/*
 * Turns the result of a new mail check into the text of a desktop notification, shows it through
 * the session bus and starts the mail reader command. A notice is sent at once when the service's
 * capabilities are known; otherwise it waits in FWaiting until they have been asked for. The id
 * from each successful reply is kept per mailbox in FIds, which later lets a notice replace the
 * previous one and lets the service's signals be matched to a mailbox. Replies arrive through the
 * event loop, so state set before a call must still hold when its answer comes.
 */
#include "NewMailNotifier.h"

#include "AutoLoad.h"
#include "NewMail.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QProcess>
#include <QVariantMap>

namespace {

// The letters of the field codes of an Exec line, deprecated ones included.
constexpr std::string_view FieldCodes = "fFuUdDnNickvm";

} // namespace

TNewMailNotice MakeNotice(const TNewMailResult& Result, const std::string& Name, bool Details) {
    TNewMailNotice notice;
    notice.Summary = QString::fromStdString(NewMessagesText(Result.NewCount()));
    if (!Name.empty())
        notice.Summary = QString::fromUtf8(Name) + QStringLiteral(": ") + notice.Summary;
    if (!Details)
        return notice;
    for (const TNewMessage& message : Result.Newest)
        notice.Lines << QString::fromUtf8(message.Sender) + QStringLiteral(u" \u2014 ") +
                            QString::fromUtf8(message.Subject);
    const std::size_t shown = Result.Newest.size();
    // Newest is capped while NewCount is not: with 5 new messages and 3 described, the last line
    // is "and 2 more".
    if (static_cast<std::size_t>(Result.NewCount()) > shown)
        notice.Lines << QStringLiteral("and %1 more")
                            .arg(Result.NewCount() - static_cast<std::int32_t>(shown));
    return notice;
}

QString EscapeMarkup(const QString& Text) {
    return Text.toHtmlEscaped();
}

std::optional<std::vector<std::string>> MailReaderArguments(const std::string& Command) {
    // Field codes go before the split; "%%" is left for it to turn into "%".
    std::string text;
    for (std::size_t i = 0; i < Command.size(); ++i) {
        if (Command[i] == '%' && i + 1 < Command.size()) {
            // Both characters are consumed together, so the second percent sign cannot start a
            // field code: "%%u" stays as it is, while "%u" disappears.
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
    // An empty list counts as a failure too, so a caller may take the first element as the
    // program.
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
    // The reader finds end of file on its standard input instead of sharing this program's input.
    process.setStandardInputFile(QProcess::nullDevice());
    // A detached program outlives the local QProcess, which is destroyed when this function
    // returns.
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
    // These connections are made by signature text, so a changed slot signature still compiles but
    // no longer connects.
    FBus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(ActionInvoked(uint, QString)));
    FBus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(NotificationClosed(uint, uint)));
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

void TNewMailNotifier::Notify(const std::string& Mailbox, const TNewMailNotice& Notice) {
    if (!FBus.isConnected()) {
        LogOnce("Desktop notifications are not available: no session bus");
        return;
    }
    if (FCaps == TCaps::Known) {
        Send(Mailbox, Notice);
        return;
    }
    // Only the latest notice of a mailbox is worth showing once the answer is in.
    FWaiting[Mailbox] = Notice;
    AskCapabilities();
}

void TNewMailNotifier::AskCapabilities() {
    // While a question is out, a further notice only joins FWaiting and is sent with that answer.
    if (FCaps != TCaps::Unknown)
        return;
    FCaps = TCaps::Asking;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"));
    // The watcher is a child of this object and goes with it, so the handler cannot run on a
    // destroyed notifier.
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* Watcher) {
                Watcher->deleteLater();
                const QDBusPendingReply<QStringList> reply = *Watcher;
                // Without an answer the body goes as plain text: nothing is escaped that the
                // service would then show literally.
                FMarkup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
                FCaps = TCaps::Known;
                // Emptied before sending, so no notice is left over to be sent again after a later
                // question.
                std::map<std::string, TNewMailNotice> waiting;
                waiting.swap(FWaiting);
                for (const auto& [mailbox, notice] : waiting)
                    Send(mailbox, notice);
            });
}

void TNewMailNotifier::Send(const std::string& Mailbox, const TNewMailNotice& Notice) {
    // Works on a copy, and only the body is escaped, since the summary is not markup: "Tom & Ann"
    // becomes "Tom &amp; Ann" here.
    QStringList lines = Notice.Lines;
    if (FMarkup) {
        for (QString& line : lines)
            line = EscapeMarkup(line);
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(IconName));
    hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
    // Order and types must match the service's Notify method, hence the casts. An id of 0 asks for
    // a new notification, the actions are pairs of key and label, and -1 leaves the display time
    // to the service.
    call << QStringLiteral("Postwatch") << static_cast<uint>(NotificationId(Mailbox))
         << QString::fromLatin1(IconName) << Notice.Summary << lines.join(QLatin1Char('\n'))
         << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints
         << static_cast<int>(-1);
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, Mailbox](QDBusPendingCallWatcher* Watcher) {
                Watcher->deleteLater();
                const QDBusPendingReply<uint> reply = *Watcher;
                // The failed notice is not sent again; the mailbox keeps the id it had.
                if (reply.isError()) {
                    // The service may come later: its capabilities are asked again then.
                    FCaps = TCaps::Unknown;
                    LogOnce("Desktop notification failed: " +
                            reply.error().message().toStdString());
                    return;
                }
                FIds[Mailbox] = reply.value();
            });
}

void TNewMailNotifier::ActionInvoked(uint Id, const QString& Action) {
    if (Action != QLatin1String("default"))
        return;
    for (const auto& [mailbox, id] : FIds) {
        if (id == Id && id != 0) {
            // Copied because the handler may lead to a change of FIds, which would invalidate a
            // reference to the key.
            const std::string which = mailbox;
            if (OnActivated)
                OnActivated(which);
            return;
        }
    }
}

void TNewMailNotifier::NotificationClosed(uint Id, uint) {
    // With the id forgotten, the mailbox's next notice is sent with 0 and opens a new
    // notification.
    for (auto it = FIds.begin(); it != FIds.end(); ++it) {
        if (it->second == Id) {
            FIds.erase(it);
            return;
        }
    }
}
