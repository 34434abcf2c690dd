/*
 * Checks the parsing behind server discovery without any network: configuration XML, mail
 * addresses, SRV records and MX host names go in as literals, and the results are compared with
 * hand-written values. Most tests are tables whose rows carry a name or the input itself, which is
 * streamed into the failure message. Small builders assemble the XML and the expected servers, so
 * a row spells out only what matters to it. For SRV ordering the random source is replaced by a
 * scripted one, which makes each draw repeatable and also records the weight sum it was offered.
 */
#include "discover/msdiscoverparse.h"

#include <gtest/gtest.h>

#include <deque>

using ms::TmsDiscoveryAuth;
using ms::TmsDiscoverySource;
using ms::TmsFoundServer;
using ms::TmsMailProtocol;
using ms::TmsSecurity;
using ms::TmsSrvRecord;

namespace {

// Puts the given incoming servers into an otherwise complete document. The outgoing SMTP server is
// in it every time, so each expected list also shows that this entry is not reported as an
// incoming one.
std::string Config(const std::string& Servers) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="example.org">
    <domain>example.org</domain>
    <displayName>Example</displayName>
)" + Servers +
           R"(
    <outgoingServer type="smtp">
      <hostname>smtp.example.org</hostname><port>465</port><socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username><authentication>password-cleartext</authentication>
    </outgoingServer>
  </emailProvider>
</clientConfig>)";
}

// The arguments go into the XML unescaped, so they must not hold markup characters. Each entry of
// Auth becomes an element of its own, in the given order, which lets a row offer several sign-in
// methods for one server.
std::string Incoming(const std::string& Type, const std::string& Host, const std::string& Port,
                     const std::string& Socket, const std::string& User,
                     const std::vector<std::string>& Auth = {"password-cleartext"}) {
    std::string s = "<incomingServer type=\"" + Type + "\"><hostname>" + Host +
                    "</hostname><port>" + Port + "</port><socketType>" + Socket +
                    "</socketType><username>" + User + "</username>";
    for (const std::string& a : Auth)
        s += "<authentication>" + a + "</authentication>";
    return s + "</incomingServer>";
}

// Builds an expected entry. Source is fixed to ConfigFile, the value the table test hands to
// ParseAutoconfig, so rows that use this helper must be parsed with that source.
TmsFoundServer Server(TmsMailProtocol Protocol, std::string Host, std::uint16_t Port,
                      TmsSecurity Security, std::string User,
                      TmsDiscoveryAuth Auth = TmsDiscoveryAuth::Password) {
    TmsFoundServer s;
    s.Protocol = Protocol;
    s.Host = std::move(Host);
    s.Port = Port;
    s.Security = Security;
    s.UserName = std::move(User);
    s.Auth = Auth;
    s.Source = TmsDiscoverySource::ConfigFile;
    return s;
}

} // namespace

TEST(Autoconfig, IncomingServersInOrderWithTheirUserNamesAndSignIn) {
    const std::string address = "jo.doe@example.org";
    struct Case {
        const char* Name;
        std::string Xml;
        std::vector<TmsFoundServer> Expected;
    };
    const std::vector<Case> cases = {
        {"imap and pop3, both placeholders",
         Config(Incoming("imap", "imap.example.org", "993", "SSL", "%EMAILADDRESS%") +
                Incoming("pop3", "POP.example.org.", "110", "STARTTLS", "%EMAILLOCALPART%")),
         {Server(TmsMailProtocol::Imap, "imap.example.org", 993, TmsSecurity::SslTls,
                 "jo.doe@example.org"),
          Server(TmsMailProtocol::Pop3, "pop.example.org", 110, TmsSecurity::StartTls, "jo.doe")}},
        {"domain placeholder and fixed text",
         Config(Incoming("imap", "mail.example.org", "143", "STARTTLS",
                         "%EMAILLOCALPART%+box@%EMAILDOMAIN%")),
         {Server(TmsMailProtocol::Imap, "mail.example.org", 143, TmsSecurity::StartTls,
                 "jo.doe+box@example.org")}},
        {"OAuth2 alone, and OAuth2 beside a password",
         Config(Incoming("imap", "imap.example.org", "993", "SSL", "%EMAILADDRESS%", {"OAuth2"}) +
                Incoming("pop3", "pop.example.org", "995", "SSL", "%EMAILADDRESS%",
                         {"OAuth2", "password-cleartext"})),
         {Server(TmsMailProtocol::Imap, "imap.example.org", 993, TmsSecurity::SslTls,
                 "jo.doe@example.org", TmsDiscoveryAuth::OAuth2),
          Server(TmsMailProtocol::Pop3, "pop.example.org", 995, TmsSecurity::SslTls,
                 "jo.doe@example.org", TmsDiscoveryAuth::Password)}},
        {"an unusable method only",
         Config(Incoming("imap", "imap.example.org", "993", "SSL", "%EMAILADDRESS%", {"GSSAPI"})),
         {Server(TmsMailProtocol::Imap, "imap.example.org", 993, TmsSecurity::SslTls,
                 "jo.doe@example.org", TmsDiscoveryAuth::Other)}},
        {"plain text, other types, bad ports and hosts are left out",
         Config(Incoming("imap", "imap.example.org", "143", "plain", "%EMAILADDRESS%") +
                Incoming("exchange", "ews.example.org", "443", "SSL", "%EMAILADDRESS%") +
                Incoming("imap", "imap.example.org", "70000", "SSL", "%EMAILADDRESS%") +
                Incoming("imap", "imap.example.org", "", "SSL", "%EMAILADDRESS%") +
                Incoming("imap", "evil host/x", "993", "SSL", "%EMAILADDRESS%") +
                Incoming("pop3", "pop.example.org", "995", "SSL", "%EMAILADDRESS%")),
         {Server(TmsMailProtocol::Pop3, "pop.example.org", 995, TmsSecurity::SslTls,
                 "jo.doe@example.org")}},
        {"the outgoing server alone gives nothing", Config(""), {}},
        {"not well-formed: nothing at all",
         Config(Incoming("imap", "imap.example.org", "993", "SSL", "%EMAILADDRESS%")) +
             "<unclosed>",
         {}},
        {"not XML", "<html><body>Not found</body>", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ms::ParseAutoconfig(c.Xml, address, TmsDiscoverySource::ConfigFile), c.Expected)
            << c.Name;
}

TEST(Autoconfig, SourceIsTheCallers) {
    const auto found =
        ms::ParseAutoconfig(Config(Incoming("imap", "imap.example.org", "993", "SSL", "x")),
                            "a@example.org", TmsDiscoverySource::MxProvider);
    // ASSERT ends the test here when the list is empty, before found[0] would read past its end.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Source, TmsDiscoverySource::MxProvider);
}

TEST(Address, SplitAndPlaceholders) {
    struct Case {
        const char* Address;
        bool Valid;
        const char* Local;
        const char* Domain;
    };
    // The domain comes back in lower case without its final dot, and blanks around the address are
    // dropped. An @ inside a quoted local part does not split the address: "a@b" with its quotes
    // stays whole. A domain needs at least two non-empty labels, so localhost and example..org are
    // refused, as is an address literal in brackets.
    const Case cases[] = {
        {"jo@Example.ORG", true, "jo", "example.org"},
        {"  jo@example.org.  ", true, "jo", "example.org"},
        {"\"a@b\"@mail.example.org", true, "\"a@b\"", "mail.example.org"},
        {"jo@localhost", false, "", ""},
        {"@example.org", false, "", ""},
        {"jo@", false, "", ""},
        {"jo", false, "", ""},
        {"jo@exa mple.org", false, "", ""},
        {"jo@example..org", false, "", ""},
        {"jo@example.org/x", false, "", ""},
        {"jo@[192.0.2.1]", false, "", ""},
    };
    for (const Case& c : cases) {
        const auto parts = ms::SplitAddress(c.Address);
        ASSERT_EQ(parts.has_value(), c.Valid) << c.Address;
        if (parts) {
            EXPECT_EQ(parts->Local, c.Local) << c.Address;
            EXPECT_EQ(parts->Domain, c.Domain) << c.Address;
        }
    }
    // Only the three known placeholders are replaced; %OTHER% stays in the text as it is.
    EXPECT_EQ(ms::ExpandPlaceholders("%EMAILLOCALPART%/%EMAILDOMAIN%/%EMAILADDRESS%/%OTHER%",
                                     "jo@example.org"),
              "jo/example.org/jo@example.org/%OTHER%");
    // A replacement that holds a placeholder's name is not expanded again.
    EXPECT_EQ(ms::ExpandPlaceholders("%EMAILLOCALPART%", "%EMAILDOMAIN%@example.org"),
              "%EMAILDOMAIN%");
}

namespace {

// Pick that hands out the given numbers in turn, and records the sums it was asked about.
struct TScriptedPick {
    std::deque<std::uint32_t> Numbers;
    // One entry for each draw, in call order. It shows which records were still in the running
    // when the draw was made.
    std::vector<std::uint32_t> Sums;
    // Once the numbers run out it answers 0, so a row whose draws don't matter can leave Picks
    // empty.
    std::uint32_t operator()(std::uint32_t Sum) {
        Sums.push_back(Sum);
        const std::uint32_t n = Numbers.empty() ? 0 : Numbers.front();
        if (!Numbers.empty())
            Numbers.pop_front();
        return n;
    }
};

std::vector<std::string> Targets(const std::vector<TmsSrvRecord>& Records) {
    std::vector<std::string> t;
    for (const TmsSrvRecord& r : Records)
        t.push_back(r.Target);
    return t;
}

} // namespace

TEST(SrvOrder, PriorityFirstThenDrawnByWeight) {
    struct Case {
        const char* Name;
        std::vector<TmsSrvRecord> Records;
        std::deque<std::uint32_t> Picks;
        std::vector<std::string> Expected;
        std::vector<std::uint32_t> Sums;
    };
    // A draw takes the first record whose running weight sum reaches the number. With weights 60
    // and 40 a draw of 61 passes a (60) and stops at b (100); a is then left alone, so the next
    // sum offered is 60. A draw of 10 stops at a and leaves a sum of 40. The last record of a
    // priority is drawn as well, which is why Sums has an entry for each record that was kept.
    const std::vector<Case> cases = {
        {"priorities ascending, whatever the weights",
         {{20, 100, 993, "b.example.org."}, {10, 0, 993, "a.example.org."}},
         {},
         {"a.example.org", "b.example.org"},
         {0, 100}},
        {"a low draw takes the first by running sum",
         {{10, 60, 993, "a.example.org"}, {10, 40, 993, "b.example.org"}},
         {10, 0},
         {"a.example.org", "b.example.org"},
         {100, 40}},
        {"a high draw takes the heavier one later in the list",
         {{10, 60, 993, "a.example.org"}, {10, 40, 993, "b.example.org"}},
         {61, 0},
         {"b.example.org", "a.example.org"},
         {100, 60}},
        {"weight 0 leads the running sum and is drawn by 0 only",
         {{10, 50, 993, "a.example.org"}, {10, 0, 993, "z.example.org"}},
         {0, 0},
         {"z.example.org", "a.example.org"},
         {50, 50}},
        {"weight 0 after a nonzero draw",
         {{10, 50, 993, "a.example.org"}, {10, 0, 993, "z.example.org"}},
         {1, 0},
         {"a.example.org", "z.example.org"},
         {50, 0}},
        {"a pick above the sum is held to it",
         {{1, 5, 993, "a.example.org"}, {1, 5, 993, "b.example.org"}},
         {999, 999},
         {"b.example.org", "a.example.org"},
         {10, 5}},
        {"a dot among others and a record without a port are dropped",
         {{1, 0, 993, "."}, {2, 0, 0, "c.example.org"}, {3, 0, 993, "d.example.org"}},
         {},
         {"d.example.org"},
         {0}},
    };
    for (const Case& c : cases) {
        // The lambda below refers to this object, so the sums are recorded here even if the
        // callable itself gets copied.
        TScriptedPick pick{c.Picks, {}};
        const auto ordered =
            ms::OrderSrvRecords(c.Records, [&pick](std::uint32_t n) { return pick(n); });
        ASSERT_TRUE(ordered.has_value()) << c.Name;
        EXPECT_EQ(Targets(*ordered), c.Expected) << c.Name;
        EXPECT_EQ(pick.Sums, c.Sums) << c.Name;
    }
}

// The result has two kinds of nothing: no value when the only record names no host, and an empty
// list when there were no records. Callers can tell a refusal of the service from a lack of
// information.
TEST(SrvOrder, ALoneDotSaysNotOffered) {
    const auto zero = [](std::uint32_t) { return 0u; };
    EXPECT_FALSE(ms::OrderSrvRecords({{0, 0, 0, "."}}, zero).has_value());
    // An empty target counts as the lone dot, even with a real port beside it.
    EXPECT_FALSE(ms::OrderSrvRecords({{0, 0, 993, ""}}, zero).has_value());
    // No records at all is "nothing known", not "not offered".
    const auto none = ms::OrderSrvRecords({}, zero);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(ProviderDomains, TheMxHostsParentAndItsLastTwoLabels) {
    struct Case {
        const char* Host;
        const char* Own;
        std::vector<std::string> Expected;
    };
    // For in1.mx.eu.provider.test the parent comes first and the last two labels second; for
    // mx1.provider.test. both are provider.test, which is listed once. The customer's own domain
    // is left out, compared without regard to case, and mail.test gives nothing because its parent
    // is a single label.
    const std::vector<Case> cases = {
        {"mx1.provider.test.", "customer.test", {"provider.test"}},
        {"in1.mx.eu.provider.test", "customer.test", {"mx.eu.provider.test", "provider.test"}},
        {"MX.Customer.test", "customer.test", {}},
        {"mx.customer.test", "customer.test", {}},
        {"mail.test", "customer.test", {}},
        {"localhost", "customer.test", {}},
        {"", "customer.test", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ms::ProviderDomains(c.Host, c.Own), c.Expected) << c.Host;
}
