#include "discover/msdiscoverparse.h"

#include "core/msstrutils.h"

#include <QXmlStreamReader>

#include <algorithm>

namespace ms {

const char* ProtocolName(TmsMailProtocol Protocol) {
    return Protocol == TmsMailProtocol::Imap ? "imap" : "pop3";
}

const char* DiscoverySecurityName(TmsSecurity Security) {
    switch (Security) {
    case TmsSecurity::SslTls:
        return "SSL/TLS";
    case TmsSecurity::StartTls:
        return "STARTTLS";
    case TmsSecurity::None:
        break;
    }
    return "None";
}

const char* AuthName(TmsDiscoveryAuth Auth) {
    switch (Auth) {
    case TmsDiscoveryAuth::Password:
        return "password";
    case TmsDiscoveryAuth::OAuth2:
        return "oauth2";
    case TmsDiscoveryAuth::Other:
        break;
    }
    return "other";
}

const char* SourceName(TmsDiscoverySource Source) {
    switch (Source) {
    case TmsDiscoverySource::ConfigFile:
        return "config-file";
    case TmsDiscoverySource::WellKnown:
        return "well-known";
    case TmsDiscoverySource::Srv:
        return "srv";
    case TmsDiscoverySource::MxProvider:
        return "mx-provider";
    case TmsDiscoverySource::Database:
        return "database";
    case TmsDiscoverySource::Guess:
        break;
    }
    return "guess";
}

namespace {

bool IsHostName(std::string_view Name) {
    if (Name.empty() || Name.size() > 253)
        return false;
    std::size_t label = 0;
    for (const char c : Name) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63)
            return false;
    }
    return label > 0;
}

std::string WithoutFinalDot(std::string Name) {
    while (!Name.empty() && Name.back() == '.')
        Name.pop_back();
    return Name;
}

} // namespace

std::optional<TmsAddressParts> SplitAddress(std::string_view Address) {
    const std::string address = Trim(std::string(Address));
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0)
        return std::nullopt;
    TmsAddressParts parts;
    parts.Local = address.substr(0, at);
    parts.Domain = WithoutFinalDot(LowerCase(address.substr(at + 1)));
    if (!IsHostName(parts.Domain) || parts.Domain.find('.') == std::string::npos)
        return std::nullopt;
    return parts;
}

std::string ExpandPlaceholders(std::string_view Pattern, std::string_view Address) {
    const std::string address = Trim(std::string(Address));
    const std::size_t at = address.rfind('@');
    const std::string local = at == std::string::npos ? address : address.substr(0, at);
    const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    const std::pair<std::string_view, const std::string*> names[] = {
        {"%EMAILADDRESS%", &address}, {"%EMAILLOCALPART%", &local}, {"%EMAILDOMAIN%", &domain}};
    // One pass, so that a replacement holding a placeholder's name stays as it is.
    std::string text;
    for (std::size_t i = 0; i < Pattern.size();) {
        bool replaced = false;
        for (const auto& [name, value] : names) {
            if (Pattern.substr(i, name.size()) == name) {
                text += *value;
                i += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            text += Pattern[i++];
    }
    return text;
}

std::vector<TmsFoundServer> ParseAutoconfig(std::string_view Xml, std::string_view Address,
                                            TmsDiscoverySource Source) {
    std::vector<TmsFoundServer> found;
    QXmlStreamReader xml(QByteArray(Xml.data(), static_cast<qsizetype>(Xml.size())));
    // The server being read: its type, and what its children said.
    struct TServer {
        std::optional<TmsMailProtocol> Protocol;
        std::string Host, Port, Socket, User;
        std::vector<std::string> Auth;
    };
    std::optional<TServer> server;
    std::string element;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QString name = xml.name().toString();
            if (name == QLatin1String("incomingServer")) {
                server.emplace();
                const QString type = xml.attributes().value(QLatin1String("type")).toString();
                if (type == QLatin1String("imap"))
                    server->Protocol = TmsMailProtocol::Imap;
                else if (type == QLatin1String("pop3"))
                    server->Protocol = TmsMailProtocol::Pop3;
            } else if (server) {
                element = name.toStdString();
                const std::string text = Trim(xml.readElementText().toStdString());
                if (element == "hostname")
                    server->Host = text;
                else if (element == "port")
                    server->Port = text;
                else if (element == "socketType")
                    server->Socket = text;
                else if (element == "username")
                    server->User = text;
                else if (element == "authentication")
                    server->Auth.push_back(text);
            }
        } else if (token == QXmlStreamReader::EndElement && server &&
                   xml.name() == QLatin1String("incomingServer")) {
            TServer s = std::move(*server);
            server.reset();
            if (!s.Protocol)
                continue;
            const std::optional<std::int32_t> port = TryStrToInt(s.Port);
            const std::string host = WithoutFinalDot(LowerCase(s.Host));
            if (!port || *port < 1 || *port > 65535 || !IsHostName(host))
                continue;
            TmsFoundServer f;
            f.Protocol = *s.Protocol;
            f.Host = host;
            f.Port = static_cast<std::uint16_t>(*port);
            if (s.Socket == "SSL")
                f.Security = TmsSecurity::SslTls;
            else if (s.Socket == "STARTTLS")
                f.Security = TmsSecurity::StartTls;
            else
                continue; // plain text is never offered
            f.UserName = ExpandPlaceholders(s.User, Address);
            // The first method this program can use; OAuth2 when the file offers nothing else.
            f.Auth = s.Auth.empty() ? TmsDiscoveryAuth::Password : TmsDiscoveryAuth::Other;
            for (const std::string& a : s.Auth) {
                if (a == "password-cleartext" || a == "plain" || a == "password-encrypted") {
                    f.Auth = TmsDiscoveryAuth::Password;
                    break;
                }
                if (a == "OAuth2")
                    f.Auth = TmsDiscoveryAuth::OAuth2;
            }
            f.Source = Source;
            found.push_back(std::move(f));
        }
    }
    if (xml.hasError())
        return {};
    return found;
}

std::optional<std::vector<TmsSrvRecord>>
OrderSrvRecords(std::vector<TmsSrvRecord> Records,
                const std::function<std::uint32_t(std::uint32_t)>& Pick) {
    for (TmsSrvRecord& r : Records)
        r.Target = WithoutFinalDot(LowerCase(r.Target));
    if (Records.size() == 1 && Records.front().Target.empty())
        return std::nullopt;
    std::erase_if(Records, [](const TmsSrvRecord& r) { return r.Target.empty() || r.Port == 0; });
    std::stable_sort(Records.begin(), Records.end(),
                     [](const TmsSrvRecord& a, const TmsSrvRecord& b) {
                         if (a.Priority != b.Priority)
                             return a.Priority < b.Priority;
                         return a.Weight == 0 && b.Weight != 0;
                     });
    std::vector<TmsSrvRecord> ordered;
    ordered.reserve(Records.size());
    auto begin = Records.begin();
    while (begin != Records.end()) {
        auto end = std::find_if(begin, Records.end(), [&](const TmsSrvRecord& r) {
            return r.Priority != begin->Priority;
        });
        std::vector<TmsSrvRecord> group(begin, end);
        while (!group.empty()) {
            std::uint32_t sum = 0;
            for (const TmsSrvRecord& r : group)
                sum += r.Weight;
            const std::uint32_t drawn = std::min(Pick(sum), sum);
            std::uint32_t running = 0;
            auto chosen = group.begin();
            for (auto it = group.begin(); it != group.end(); ++it) {
                running += it->Weight;
                if (running >= drawn) {
                    chosen = it;
                    break;
                }
            }
            ordered.push_back(*chosen);
            group.erase(chosen);
        }
        begin = end;
    }
    return ordered;
}

std::vector<std::string> ProviderDomains(std::string_view MxHost, std::string_view Own) {
    const std::string host = WithoutFinalDot(LowerCase(std::string(MxHost)));
    std::vector<std::string> domains;
    const auto add = [&](const std::string& d) {
        if (d.find('.') == std::string::npos || d == Own || !IsHostName(d) ||
            std::find(domains.begin(), domains.end(), d) != domains.end())
            return;
        domains.push_back(d);
    };
    const std::size_t first = host.find('.');
    if (first == std::string::npos)
        return domains;
    add(host.substr(first + 1));
    const std::size_t last = host.rfind('.');
    const std::size_t second = last == 0 ? std::string::npos : host.rfind('.', last - 1);
    if (second != std::string::npos)
        add(host.substr(second + 1));
    return domains;
}

} // namespace ms
