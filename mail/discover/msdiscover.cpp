/*
 * Finds the mail servers of an e-mail address and proves them by connecting. DiscoverAccount first
 * lets TLookups gather candidates from configuration files and DNS records on one Qt event loop,
 * then hands them source by source to TProbes, which tries each on a detached thread through
 * ConfirmServer or the caller's own Confirm. The first source with a confirmed server ends the
 * search. One deadline and one cancel flag bound the lookups and the connections alike. The
 * threads may outlive the search, so what they share with it is reference-counted and locked, and
 * WaitForAbandonedConfirmations lets a caller wait for them.
 */
#include "discover/msdiscover.h"

#include "core/msexcept.h"
#include "net/mserrors.h"
#include "net/mssocket.h"
#include "net/mstls.h"

#include <QCoreApplication>
#include <QDnsLookup>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace ms {

namespace {

using Clock = std::chrono::steady_clock;

// The most a configuration file may hold; real ones are a few kilobytes.
constexpr qint64 MaxConfigBytes = 256 * 1024;

bool StartsWith(const std::string& Text, std::string_view Prefix) {
    return Text.compare(0, Prefix.size(), Prefix) == 0;
}

// Reads reply lines of an IMAP command until its tagged one; untagged ones are passed over,
// a bounded number of them.
std::string ReadTagged(TmsClientSocket& Client, const std::string& Tag) {
    std::string line;
    for (int i = 0; i <= TmsClientSocket::MaxContinuationLines; ++i) {
        Client.ReadLine(line);
        // The tag goes off with its space: "A1 OK begin" comes back as "OK begin", so the caller
        // can test the status at the start.
        if (StartsWith(line, Tag + " "))
            return line.substr(Tag.size() + 1);
    }
    throw EmsServerError("Error receiving data - server has misbehaved");
}

} // namespace

// Throws unless Server greets as its protocol demands and the connection ends up under TLS;
// returning is the whole confirmation. No login is tried, so no password is needed. Time limits,
// security, host and port are set before Connect, which uses them.
void ConfirmServer(TmsClientSocket& Client, const TmsFoundServer& Server,
                   std::chrono::milliseconds TimeOut, Clock::time_point Deadline) {
    if (Server.Security == TmsSecurity::None)
        throw EmsTlsError("A server without TLS is never offered");
    const bool imap = Server.Protocol == TmsMailProtocol::Imap;
    Client.SetBlocking(true);
    // Whole seconds, rounded up and at least 1: 1500 ms gives 2. The deadline set below carries
    // the exact limit.
    Client.SetTimeOut(static_cast<std::int32_t>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(TimeOut).count())));
    Client.SetDeadline(std::min(Deadline, Clock::now() + TimeOut));
    // The base client starts TLS right after the connect for SslTls; STARTTLS is asked below.
    Client.SetSecurity(Server.Security == TmsSecurity::SslTls ? TmsSecurity::SslTls
                                                              : TmsSecurity::None);
    Client.SetHost(ShortString(Server.Host));
    Client.SetPort(static_cast<std::int16_t>(Server.Port));
    Client.Connect();
    std::string greeting;
    Client.ReadLine(greeting);
    // A server may answer the connect with a refusal, such as "* BYE" in IMAP or "-ERR" in POP3;
    // that line then becomes the error text.
    if (imap ? !(StartsWith(greeting, "* OK") || StartsWith(greeting, "* PREAUTH"))
             : !StartsWith(greeting, "+OK"))
        throw EmsServerError(greeting);
    if (Server.Security == TmsSecurity::StartTls) {
        // PREAUTH means the session is already logged in, and IMAP allows STARTTLS only before
        // login, so no TLS could follow on this connection.
        if (imap && StartsWith(greeting, "* PREAUTH"))
            throw EmsTlsError("The server logged in without STARTTLS (PREAUTH greeting)");
        std::string reply;
        if (imap) {
            // IMAP may send untagged lines before the one tagged A1, while POP3 answers STLS with
            // a single line.
            Client.SendLine("A1 STARTTLS");
            reply = ReadTagged(Client, "A1");
        } else {
            Client.SendLine("STLS");
            Client.ReadLine(reply);
        }
        // Must be tested before StartTLS: after a refusal the server goes on in plain text and
        // would not understand a handshake.
        if (!StartsWith(reply, imap ? "OK" : "+OK"))
            throw EmsTlsError("The server did not accept STARTTLS: " + reply);
        Client.StartTLS(Client.ServerName());
    }
    // Covers both ways of getting TLS, so that no plain connection reaches the goodbye and counts
    // as a success.
    if (!Client.TLSActive())
        throw EmsTlsError("No TLS");
    // A polite end; the server's answer does not matter any more.
    try {
        // The server is already confirmed here, so a connection that breaks during the goodbye
        // must not turn into a failure.
        Client.SendLine(imap ? "A2 LOGOUT" : "QUIT");
    } catch (const Exception&) {
    }
    Client.Disconnect();
}

namespace {

// The confirming threads still running, of every search, for WaitForAbandonedConfirmations.
// Never destroyed: a detached thread may still count itself off while the program exits.
struct TRunningCount {
    std::mutex Lock;
    std::condition_variable Ended;
    int Count = 0;
};
TRunningCount& Running() {
    static auto* const running = new TRunningCount;
    return *running;
}

void CountRunning(int Delta) {
    TRunningCount& running = Running();
    std::lock_guard<std::mutex> guard(running.Lock);
    running.Count += Delta;
    if (running.Count == 0)
        running.Ended.notify_all();
}

// Ends the count a confirming thread was given when it was made, as the thread's last act.
struct TRunningProbe {
    TRunningProbe() = default;
    ~TRunningProbe() {
        // Before the count drops: whoever waits for zero may go on to end the program, and this
        // clean-up must be over by then.
        ReleaseThreadTls();
        CountRunning(-1);
    }
    TRunningProbe(const TRunningProbe&) = delete;
    TRunningProbe& operator=(const TRunningProbe&) = delete;
};

// The confirming connections of one step, side by side; a cancel shuts them. Each runs on a
// thread of its own that shares the state it writes, so the step can end at the deadline or at a
// cancel without waiting for a connection stuck in the system's name lookup, which nothing can
// interrupt: that thread finishes by itself later and nobody looks at what it found.
class TProbes {
public:
    explicit TProbes(const TmsDiscoveryOptions& Options, Clock::time_point Deadline)
        : FOptions(Options), FDeadline(Deadline) {}

    // The servers of Candidates that answered in time, in the order of Candidates.
    std::vector<TmsFoundServer> Run(const std::vector<TmsFoundServer>& Candidates) {
        const std::size_t count = Candidates.size();
        // Held by shared_ptr because a detached thread may call Finish after Run has returned; the
        // last holder frees it.
        auto shared = std::make_shared<TShared>();
        shared->Ok.assign(count, 0);
        shared->Done.assign(count, 0);
        shared->Why.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Counted before the thread exists, so a wait for the running ones never misses it.
            CountRunning(1);
            try {
                // std::thread copies each argument, and Probe's references bind to those copies.
                // That is why a thread may outlive Candidates and FOptions, and why none of them
                // may be passed through std::ref.
                std::thread(Probe, shared, i, Candidates[i], FOptions.Confirm,
                            FOptions.ProbeTimeOut, FDeadline)
                    .detach();
            } catch (const std::system_error&) {
                // No thread means no TRunningProbe to take the count back and no Probe to report.
                // Without Finish the loop below would wait for this index until the deadline.
                CountRunning(-1);
                shared->Finish(i, false, "cannot start the connection");
            }
        }
        std::vector<char> ok;
        std::vector<char> done;
        std::vector<std::string> why;
        {
            std::unique_lock<std::mutex> guard(shared->Lock);
            while (shared->Count < count && !shared->Canceled) {
                const Clock::time_point now = Clock::now();
                if (now >= FDeadline)
                    break;
                // Nobody signals Changed when the caller sets Cancel, so the wait wakes at least
                // every 50 ms to look at it.
                shared->Changed.wait_until(
                    guard, std::min(FDeadline, now + std::chrono::milliseconds(50)));
                if (FOptions.Cancel != nullptr && FOptions.Cancel->load())
                    shared->Canceled = true;
            }
            // Whatever is still under way is let go; an open connection is shut at once.
            shared->Canceled = true;
            // A client is in Live only while it exists: Probe takes it out under this lock before
            // it is destroyed. One that registers later finds Canceled set and cancels itself, so
            // none slips through.
            for (TmsClientSocket* c : shared->Live)
                c->SetCancelRequested(true);
            // Copied under the lock, since threads that were let go may still write their slots;
            // what they report from now on does not change the result.
            ok = shared->Ok;
            done = shared->Done;
            why = shared->Why;
        }
        std::vector<TmsFoundServer> found;
        for (std::size_t i = 0; i < count; ++i) {
            const TmsFoundServer& c = Candidates[i];
            if (FOptions.OnProgress)
                FOptions.OnProgress(std::string(ProtocolName(c.Protocol)) + " " + c.Host + ":" +
                                    std::to_string(c.Port) + " " +
                                    DiscoverySecurityName(c.Security) + ": " +
                                    (ok[i]     ? std::string("confirmed")
                                     : done[i] ? why[i]
                                               : std::string("no answer in time")));
            if (ok[i])
                found.push_back(c);
        }
        return found;
    }

private:
    // What a step and its connections share; every field is guarded by Lock.
    struct TShared {
        // Ok, Done and Why have one slot per candidate; Done tells a failure from a connection
        // that has not reported. Count is the number of slots done.
        std::mutex Lock;
        std::condition_variable Changed;
        std::vector<char> Ok;
        std::vector<char> Done;
        std::vector<std::string> Why;
        std::size_t Count = 0;
        std::vector<TmsClientSocket*> Live;
        bool Canceled = false;

        // Must be called exactly once per index, since Run compares Count with the number of
        // candidates.
        void Finish(std::size_t Index, bool Confirmed, const std::string& Error) {
            std::lock_guard<std::mutex> guard(Lock);
            Ok[Index] = Confirmed ? 1 : 0;
            Done[Index] = 1;
            Why[Index] = Error;
            ++Count;
            Changed.notify_all();
        }
    };

    // One connection, on its own thread; it owns everything it touches.
    static void Probe(const std::shared_ptr<TShared>& Shared, std::size_t Index,
                      const TmsFoundServer& Server,
                      const decltype(TmsDiscoveryOptions::Confirm)& Confirm,
                      std::chrono::milliseconds TimeOut, Clock::time_point Deadline) {
        // First, so that everything the connection held is gone when it stops counting.
        const TRunningProbe running;
        bool confirmed = false;
        std::string error;
        try {
            // A Confirm from the options stands in for ConfirmServer under the same contract:
            // returning confirms, throwing does not. It has no client in Live, so a cancel ends
            // the wait for it but does not reach the call itself.
            if (Confirm) {
                Confirm(Server, TimeOut, Deadline);
            } else {
                TmsClientSocket client;
                {
                    std::lock_guard<std::mutex> guard(Shared->Lock);
                    Shared->Live.push_back(&client);
                    if (Shared->Canceled)
                        client.SetCancelRequested(true);
                }
                const auto forget = [&] {
                    std::lock_guard<std::mutex> guard(Shared->Lock);
                    std::erase(Shared->Live, &client);
                };
                try {
                    ConfirmServer(client, Server, TimeOut, Deadline);
                } catch (...) {
                    // client is a local of this block, so it must leave Live on the failing path
                    // too; otherwise Run would call into a destroyed object.
                    forget();
                    throw;
                }
                forget();
            }
            confirmed = true;
        } catch (const Exception& e) {
            error = e.Message();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            // An exception that left a thread's function would end the whole program, so this last
            // handler takes what the two above do not.
            error = "cannot connect";
        }
        Shared->Finish(Index, confirmed, error);
    }

    // Run reads this on the caller's thread, so the options must outlive the TProbes object; the
    // threads work on copies.
    const TmsDiscoveryOptions& FOptions;
    const Clock::time_point FDeadline;
};

// Verified certificates only, from the same authorities the library's own TLS trusts: the
// system's, or those SSL_CERT_FILE and SSL_CERT_DIR name in their place.
QSslConfiguration TrustStore() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    const QString dir = qEnvironmentVariable("SSL_CERT_DIR");
    // One variable is enough to replace the system's list: with only SSL_CERT_FILE set, the
    // certificates of that file are the whole list.
    if (file.isEmpty() && dir.isEmpty())
        return config;
    QList<QSslCertificate> authorities;
    if (!file.isEmpty())
        authorities += QSslCertificate::fromPath(file, QSsl::Pem);
    for (const QString& d : dir.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        authorities += QSslCertificate::fromPath(d + QStringLiteral("/*"), QSsl::Pem,
                                                 QSslCertificate::PatternSyntax::Wildcard);
    config.setCaCertificates(authorities);
    return config;
}

// The SRV services, TLS from the first byte first for each protocol.
struct TSrvService {
    // The row's own position, which picks its list in FSrv; a new row needs the next number.
    std::size_t Index;
    const char* Name;
    TmsMailProtocol Protocol;
    TmsSecurity Security;
};
constexpr TSrvService SrvServices[] = {
    {0, "_imaps._tcp.", TmsMailProtocol::Imap, TmsSecurity::SslTls},
    {1, "_imap._tcp.", TmsMailProtocol::Imap, TmsSecurity::StartTls},
    {2, "_pop3s._tcp.", TmsMailProtocol::Pop3, TmsSecurity::SslTls},
    {3, "_pop3._tcp.", TmsMailProtocol::Pop3, TmsSecurity::StartTls},
};

// What the lookups of one search gather on its event loop.
class TLookups : public QObject {
public:
    TLookups(const std::string& Address, const TmsAddressParts& Parts,
             const TmsDiscoveryOptions& Options, Clock::time_point Deadline)
        : FAddress(Address), FParts(Parts), FOptions(Options), FDeadline(Deadline) {
        FNet.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        FNet.setStrictTransportSecurityEnabled(false);
        FSsl = TrustStore();
    }

    std::map<TmsDiscoverySource, std::vector<TmsFoundServer>> Found;
    // Services whose SRV record says "." (not offered).
    std::vector<std::pair<TmsMailProtocol, TmsSecurity>> NotOffered;

    // Starts the requests side by side, then runs the event loop until the last one has ended, the
    // deadline passes or the search is canceled. The order of the starts does not rank the
    // sources; DiscoverAccount does that.
    void Run() {
        const QString domain = QString::fromStdString(FParts.Domain);
        QUrl autoconfig(QStringLiteral("https://autoconfig.%1/mail/config-v1.1.xml").arg(domain));
        QUrlQuery query;
        // Only this request is given the address; the other URLs are built from a domain alone.
        query.addQueryItem(QStringLiteral("emailaddress"), QString::fromStdString(FAddress));
        autoconfig.setQuery(query);
        Fetch(autoconfig, TmsDiscoverySource::ConfigFile);
        Fetch(QUrl(QStringLiteral("https://%1/.well-known/autoconfig/mail/config-v1.1.xml")
                       .arg(domain)),
              TmsDiscoverySource::WellKnown);
        for (const TSrvService& s : SrvServices)
            LookUpSrv(s);
        LookUpMx();
        if (FOptions.UseDatabase && StartsWith(FOptions.DatabaseUrl, "https://"))
            Fetch(QUrl(QString::fromStdString(FOptions.DatabaseUrl) + domain),
                  TmsDiscoverySource::Database);

        // Neither the flag nor the deadline wakes the loop by itself, so both are looked at every
        // 50 ms.
        QTimer cancel;
        QObject::connect(&cancel, &QTimer::timeout, &FLoop, [this] {
            if ((FOptions.Cancel != nullptr && FOptions.Cancel->load()) ||
                Clock::now() >= FDeadline)
                FLoop.quit();
        });
        cancel.start(50);
        if (FPending > 0)
            FLoop.exec();
        // Whatever is still on its way is no longer waited for.
        for (QNetworkReply* r : FReplies)
            r->abort();
        for (QDnsLookup* l : FDns)
            l->abort();
        // SRV findings in the order of the services, whatever order the answers came in.
        for (const auto& list : FSrv)
            Found[TmsDiscoverySource::Srv].insert(Found[TmsDiscoverySource::Srv].end(),
                                                  list.begin(), list.end());
    }

private:
    void Progress(const std::string& Line) {
        if (FOptions.OnProgress)
            FOptions.OnProgress(Line);
    }

    void Started() { ++FPending; }
    // Each Started needs exactly one Ended, on failure too, or the loop runs on until the
    // deadline. The handlers run on the loop's thread, so FPending needs no lock.
    void Ended() {
        if (--FPending == 0)
            FLoop.quit();
    }

    // A time-out of a step of its own, within the whole search.
    int StepMs() const {
        // The shorter of the step's time-out and the time left: 5000 ms against 1200 left gives
        // 1200. At least 1, also past the deadline, because 0 would switch the transfer time-out
        // off.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - Clock::now());
        return static_cast<int>(std::max<std::int64_t>(
            1, std::min<std::int64_t>(FOptions.StepTimeOut.count(), left.count())));
    }

    void Fetch(const QUrl& Url, TmsDiscoverySource Source) {
        QNetworkRequest request(Url);
        request.setSslConfiguration(FSsl);
        request.setTransferTimeout(StepMs());
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setMaximumRedirectsAllowed(3);
        QNetworkReply* reply = FNet.get(request);
        FReplies.push_back(reply);
        Started();
        const std::string url = Url.toString().toStdString();
        QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, Source, url] {
            std::erase(FReplies, reply);
            reply->deleteLater();
            // After redirects reply->url() is the final address, so this tests where the file
            // really came from.
            const bool https = reply->url().scheme() == QLatin1String("https");
            if (reply->error() != QNetworkReply::NoError || !https) {
                Progress(url + ": " + reply->errorString().toStdString());
            } else {
                // A longer file is cut here, not refused, so ParseAutoconfig may get an incomplete
                // document.
                const QByteArray body = reply->read(MaxConfigBytes);
                std::vector<TmsFoundServer> servers = ParseAutoconfig(
                    std::string_view(body.constData(), body.size()), FAddress, Source);
                Progress(url + ": " + std::to_string(servers.size()) + " servers");
                // Appended, because the fetches for MxProvider share one list; their servers stand
                // in the order the answers arrive.
                auto& list = Found[Source];
                list.insert(list.end(), servers.begin(), servers.end());
            }
            Ended();
        });
    }

    // Only prepares and counts the lookup. The caller connects finished and then calls lookup(),
    // in this order, and its handler must end with Ended.
    QDnsLookup* Lookup(QDnsLookup::Type Type, const QString& Name) {
        auto* lookup = new QDnsLookup(Type, Name, this);
        FDns.push_back(lookup);
        Started();
        // QDnsLookup has no time-out of its own.
        auto* timer = new QTimer(lookup);
        timer->setSingleShot(true);
        // abort makes the lookup finish with an error, so its handler still runs and the pending
        // count still drops. The timer is a child of the lookup and goes with it.
        QObject::connect(timer, &QTimer::timeout, lookup, &QDnsLookup::abort);
        timer->start(StepMs());
        return lookup;
    }

    void LookUpSrv(const TSrvService& Service) {
        const std::string name = Service.Name + FParts.Domain;
        QDnsLookup* lookup = Lookup(QDnsLookup::SRV, QString::fromStdString(name));
        QObject::connect(lookup, &QDnsLookup::finished, this, [this, lookup, Service, name] {
            std::erase(FDns, lookup);
            lookup->deleteLater();
            std::vector<TmsSrvRecord> records;
            if (lookup->error() == QDnsLookup::NoError)
                for (const QDnsServiceRecord& r : lookup->serviceRecords())
                    records.push_back(
                        {r.priority(), r.weight(), r.port(), r.target().toStdString()});
            // A failed lookup and an empty answer count the same: they say nothing against the
            // service, so it stays out of NotOffered and may still be guessed.
            if (records.empty()) {
                Progress("SRV " + name + ": none");
                Ended();
                return;
            }
            static thread_local std::mt19937 random{std::random_device{}()};
            const auto ordered = OrderSrvRecords(std::move(records), [](std::uint32_t n) {
                return std::uniform_int_distribution<std::uint32_t>(0, n)(random);
            });
            // No value differs from having no records: the domain states that it does not run this
            // service, and Guesses then leaves it out.
            if (!ordered) {
                Progress("SRV " + name + ": not offered");
                NotOffered.emplace_back(Service.Protocol, Service.Security);
            } else {
                Progress("SRV " + name + ": " + std::to_string(ordered->size()) + " records");
                for (const TmsSrvRecord& r : *ordered) {
                    TmsFoundServer f;
                    f.Protocol = Service.Protocol;
                    f.Security = Service.Security;
                    f.Host = r.Target;
                    f.Port = r.Port;
                    f.UserName = FAddress;
                    f.Source = TmsDiscoverySource::Srv;
                    FSrv[Service.Index].push_back(f);
                }
            }
            Ended();
        });
        lookup->lookup();
    }

    void LookUpMx() {
        QDnsLookup* lookup = Lookup(QDnsLookup::MX, QString::fromStdString(FParts.Domain));
        QObject::connect(lookup, &QDnsLookup::finished, this, [this, lookup] {
            std::erase(FDns, lookup);
            lookup->deleteLater();
            QList<QDnsMailExchangeRecord> records;
            if (lookup->error() == QDnsLookup::NoError)
                records = lookup->mailExchangeRecords();
            // The most preferred exchange names the provider.
            std::sort(records.begin(), records.end(),
                      [](const auto& a, const auto& b) { return a.preference() < b.preference(); });
            if (records.isEmpty()) {
                Progress("MX " + FParts.Domain + ": none");
            } else {
                const std::string host = records.front().exchange().toStdString();
                const std::vector<std::string> providers = ProviderDomains(host, FParts.Domain);
                Progress("MX " + FParts.Domain + ": " + host);
                for (const std::string& p : providers) {
                    const QString d = QString::fromStdString(p);
                    Fetch(QUrl(QStringLiteral("https://autoconfig.%1/mail/config-v1.1.xml").arg(d)),
                          TmsDiscoverySource::MxProvider);
                    Fetch(QUrl(QStringLiteral(
                                   "https://%1/.well-known/autoconfig/mail/config-v1.1.xml")
                                   .arg(d)),
                          TmsDiscoverySource::MxProvider);
                }
            }
            // After the fetches, not before: if this lookup is the last one pending, the two
            // fetches for one provider raise the count from 1 to 3 and this takes it to 2. The
            // other way round it would reach 0 and stop the loop too early.
            Ended();
        });
        lookup->lookup();
    }

    const std::string FAddress;
    const TmsAddressParts FParts;
    const TmsDiscoveryOptions& FOptions;
    const Clock::time_point FDeadline;
    QNetworkAccessManager FNet;
    QSslConfiguration FSsl;
    QEventLoop FLoop;
    int FPending = 0;
    std::vector<QNetworkReply*> FReplies;
    std::vector<QDnsLookup*> FDns;
    std::vector<TmsFoundServer> FSrv[std::size(SrvServices)];
};

// Builds candidates from common host names under the domain. Five rows with two ways each give at
// most ten; an entry in NotOffered takes its way off every row of its protocol, so one for IMAP
// removes two guesses and one for POP3 three.
std::vector<TmsFoundServer>
Guesses(const TmsAddressParts& Parts,
        const std::vector<std::pair<TmsMailProtocol, TmsSecurity>>& NotOffered) {
    struct TGuess {
        const char* Prefix;
        TmsMailProtocol Protocol;
    };
    constexpr TGuess hosts[] = {{"imap.", TmsMailProtocol::Imap},
                                {"pop.", TmsMailProtocol::Pop3},
                                {"pop3.", TmsMailProtocol::Pop3},
                                {"mail.", TmsMailProtocol::Imap},
                                {"mail.", TmsMailProtocol::Pop3}};
    std::vector<TmsFoundServer> guesses;
    for (const TGuess& g : hosts) {
        const TmsWellKnownPorts ports = g.Protocol == TmsMailProtocol::Imap ? IMAPPorts : POP3Ports;
        // Detect's order: TLS from the first byte, then STARTTLS.
        for (const auto& [security, port] : {std::pair{TmsSecurity::SslTls, ports.Tls},
                                             std::pair{TmsSecurity::StartTls, ports.Plain}}) {
            if (std::find(NotOffered.begin(), NotOffered.end(), std::pair{g.Protocol, security}) !=
                NotOffered.end())
                continue;
            TmsFoundServer f;
            f.Protocol = g.Protocol;
            f.Host = g.Prefix + Parts.Domain;
            f.Port = static_cast<std::uint16_t>(port);
            f.Security = security;
            f.UserName = Parts.Local + "@" + Parts.Domain;
            f.Source = TmsDiscoverySource::Guess;
            guesses.push_back(f);
        }
    }
    return guesses;
}

// One server per protocol, host and port, the first kept; of a guessed host and protocol
// only the TLS-from-the-first-byte way when both answered.
std::vector<TmsFoundServer> Distinct(const std::vector<TmsFoundServer>& Servers) {
    std::vector<TmsFoundServer> out;
    for (const TmsFoundServer& s : Servers) {
        const bool seen = std::any_of(out.begin(), out.end(), [&](const TmsFoundServer& o) {
            if (o.Protocol != s.Protocol || o.Host != s.Host)
                return false;
            return o.Port == s.Port || s.Source == TmsDiscoverySource::Guess;
        });
        if (!seen)
            out.push_back(s);
    }
    return out;
}

} // namespace

// Blocks until a source yields confirmed servers and returns those. The result is empty when
// nothing was confirmed, on a cancel and on a time-out alike; an address that SplitAddress rejects
// raises an Exception.
std::vector<TmsFoundServer> DiscoverAccount(const std::string& Address,
                                            const TmsDiscoveryOptions& Options) {
    const std::optional<TmsAddressParts> parts = SplitAddress(Address);
    if (!parts)
        throw Exception("Not an e-mail address: " + Address);
    // One deadline for the whole search: time the lookups use up is no longer there for the
    // connections.
    const Clock::time_point deadline = Clock::now() + Options.TotalTimeOut;
    const std::string address = parts->Local + "@" + parts->Domain;

    TLookups lookups(address, *parts, Options, deadline);
    // Has to be over before the steps are built, since they copy Found and Guesses reads
    // NotOffered.
    lookups.Run();

    TProbes probes(Options, deadline);
    const auto canceled = [&] {
        return (Options.Cancel != nullptr && Options.Cancel->load()) || Clock::now() >= deadline;
    };
    std::vector<TmsFoundServer> configured = lookups.Found[TmsDiscoverySource::ConfigFile];
    // Both files speak for the domain itself and form one step, the autoconfig host's servers
    // first. The reference stays good while Found grows, since std::map does not move its entries.
    const auto& wellKnown = lookups.Found[TmsDiscoverySource::WellKnown];
    configured.insert(configured.end(), wellKnown.begin(), wellKnown.end());
    const std::vector<std::vector<TmsFoundServer>> steps = {
        configured,
        lookups.Found[TmsDiscoverySource::Srv],
        lookups.Found[TmsDiscoverySource::MxProvider],
        lookups.Found[TmsDiscoverySource::Database],
        Guesses(*parts, lookups.NotOffered),
    };
    for (const std::vector<TmsFoundServer>& step : steps) {
        if (canceled())
            break;
        const std::vector<TmsFoundServer> candidates = Distinct(step);
        if (candidates.empty())
            continue;
        std::vector<TmsFoundServer> confirmed = Distinct(probes.Run(candidates));
        if (!confirmed.empty())
            return confirmed;
    }
    return {};
}

// Waits for the threads of every search in the process, not just the latest. The condition is
// tested before the first wait, so with none running it returns true at once; false means Bound
// ran out with threads still at work. A search started meanwhile raises the count again.
bool WaitForAbandonedConfirmations(std::chrono::milliseconds Bound) {
    TRunningCount& running = Running();
    std::unique_lock<std::mutex> guard(running.Lock);
    return running.Ended.wait_for(guard, Bound, [&running] { return running.Count == 0; });
}

} // namespace ms
