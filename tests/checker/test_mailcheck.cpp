// The check of either protocol: the IMAP steps and their log lines, and POP3 passed through
// unchanged.

#include "checker/msmailcheck.h"
#include "imap/msimap.h"

#include "support/qtapp.h"
#include "support/scriptedserver.h"
#include "support/testca.h"
#include "support/tlsserver.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <optional>

using namespace ms;
using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;

namespace {

// What one check produced, as seen by its callbacks and its caller. Count starts at -2 so that it
// cannot be confused with the -1 of a failed check, and Counted stays empty when OnCounted is not
// called.
struct Outcome {
    Lines Reported;
    std::int32_t Count = -2;
    std::optional<std::int32_t> Counted;
    std::string Error;
    int Prepared = 0;
    int Released = 0;
    bool WasIMAP = false;
};

// Runs one check with every callback recorded. An ms::Exception becomes text in Error, so a table
// row can expect a failure like any other result; other exceptions pass through and fail the test.
Outcome Execute(const TmsMailbox& Box, bool Validate = true) {
    testsupport::EnsureApp();
    Outcome r;
    TmsMailCheck check;
    check.Validate = Validate;
    check.OnReport = [&](const std::string& Line) { r.Reported.push_back(Line); };
    check.OnClient = [&](TmsClientSocket& Client) {
        ++r.Prepared;
        // The callback receives the common base class, so the cast is what tells which protocol's
        // client the check has chosen.
        r.WasIMAP = dynamic_cast<TmsIMAPClient*>(&Client) != nullptr;
        Client.SetTimeOut(10);
    };
    check.OnRelease = [&](TmsClientSocket&) { ++r.Released; };
    check.OnCounted = [&](std::int32_t Count) { r.Counted = Count; };
    try {
        check.Execute(Box);
    } catch (const Exception& e) {
        r.Error = e.Message();
    }
    // Read after a failure too, because a check can fail with its count already known: a refused
    // log-out leaves both a count and an error.
    r.Count = check.MessageCount();
    return r;
}

// The credentials are fixed here and are repeated, encoded, in Login below; changing one means
// changing the other.
TmsMailbox ImapBox(const std::string& Server, const std::string& Folder = "INBOX") {
    TmsMailbox box{Server, "u", "pw", TmsSecurity::None};
    box.Protocol = TmsMailProtocol::Imap;
    box.Folder = Folder;
    return box;
}

// The capabilities in the greeting spare the client a CAPABILITY command, so the login has the tag
// A1. SASL-IR lets the credentials travel on the same line, so one reply in the script is enough
// for the login.
const std::string Greeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready";
const std::string Login = "A1 AUTHENTICATE PLAIN AHUAcHc=\r\n";

// The tag A2 assumes that the login took exactly one command. Wire is the folder name as it is
// sent, with its quotes.
std::string Status(const std::string& Wire) {
    return "A2 STATUS " + Wire + " (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n";
}
// The text after "<raw>" brings its own line ends, since one step of the script has to answer with
// two lines, the data and then the tagged OK. The counts are unsigned 32-bit, which lets a case go
// beyond what the check's signed count can hold.
std::string StatusReply(const std::string& Wire, std::uint32_t Messages, std::uint32_t Unseen) {
    return "<raw>* STATUS " + Wire + " (MESSAGES " + std::to_string(Messages) + " UNSEEN " +
           std::to_string(Unseen) + " UIDNEXT 9 UIDVALIDITY 7)\r\nA2 OK done\r\n";
}

} // namespace

TEST(MailCheck, IMAPStepsLinesAndCounts) {
    // Script is what the server says, starting with the greeting; Sent is what it must have
    // received. Reported, Count and Error are the client's side of the same exchange.
    struct Case {
        const char* Name;
        std::string Folder;
        Lines Script;
        Lines Reported;
        std::int32_t Count;
        std::string Error;
        Lines Sent;
    };
    // This BYE answers LOGOUT and is part of a normal end, in contrast to the last case, where a
    // BYE as greeting ends the check with an error.
    const std::string bye = "<raw>* BYE see you\r\nA3 OK bye\r\n";
    // The count is the unread number, not the total: 5 messages with 2 unread give the line "2
    // unread messages" and Count 2. An unread number of 4294967295 is reported in full, but Count
    // stops at 2147483647, the largest std::int32_t. A failure before STATUS has been answered
    // leaves -1, one after it keeps the number.
    const Case cases[] = {
        {"several unread",
         "INBOX",
         {Greeting, "A1 OK in", StatusReply("INBOX", 5, 2), bye},
         {"Logging in to 127.0.0.1", "2 unread messages", "Logging out", "Disconnected"},
         2,
         "",
         {Login, Status("\"INBOX\""), "A3 LOGOUT\r\n"}},
        {"one unread: singular",
         "INBOX",
         {Greeting, "A1 OK in", StatusReply("INBOX", 5, 1), bye},
         {"Logging in to 127.0.0.1", "1 unread message", "Logging out", "Disconnected"},
         1,
         "",
         {Login, Status("\"INBOX\""), "A3 LOGOUT\r\n"}},
        {"all read: the unread count, not the messages",
         "INBOX",
         {Greeting, "A1 OK in", StatusReply("INBOX", 5, 0), bye},
         {"Logging in to 127.0.0.1", "0 unread messages", "Logging out", "Disconnected"},
         0,
         "",
         {Login, Status("\"INBOX\""), "A3 LOGOUT\r\n"}},
        {"counts past 2^31: the line exact, the count as large as it can be",
         "INBOX",
         {Greeting, "A1 OK in", StatusReply("INBOX", 4294967294u, 4294967295u), bye},
         {"Logging in to 127.0.0.1", "4294967295 unread messages", "Logging out", "Disconnected"},
         2147483647,
         "",
         {Login, Status("\"INBOX\""), "A3 LOGOUT\r\n"}},
        {"another folder, in modified UTF-7",
         "Entw\xc3\xbcrfe",
         {Greeting, "A1 OK in", StatusReply("\"Entw&APw-rfe\"", 3, 3), bye},
         {"Logging in to 127.0.0.1", "3 unread messages", "Logging out", "Disconnected"},
         3,
         "",
         {Login, Status("\"Entw&APw-rfe\""), "A3 LOGOUT\r\n"}},
        {"empty folder setting means the inbox",
         "",
         {Greeting, "A1 OK in", StatusReply("INBOX", 1, 1), bye},
         {"Logging in to 127.0.0.1", "1 unread message", "Logging out", "Disconnected"},
         1,
         "",
         {Login, Status("\"INBOX\""), "A3 LOGOUT\r\n"}},
        {"refused login: no log-out",
         "INBOX",
         {Greeting, "A1 NO [AUTHENTICATIONFAILED] bad"},
         {"Logging in to 127.0.0.1"},
         -1,
         "A1 NO [AUTHENTICATIONFAILED] bad",
         {Login}},
        {"unknown folder",
         "Nope",
         {Greeting, "A1 OK in", "A2 NO [NONEXISTENT] no such mailbox"},
         {"Logging in to 127.0.0.1"},
         -1,
         "A2 NO [NONEXISTENT] no such mailbox",
         {Login, Status("\"Nope\"")}},
        {"refused log-out keeps the count",
         "INBOX",
         {Greeting, "A1 OK in", StatusReply("INBOX", 4, 4), "A3 BAD no"},
         {"Logging in to 127.0.0.1", "4 unread messages", "Logging out"},
         4,
         "A3 BAD no",
         {Login, Status("\"INBOX\""), "A3 LOGOUT\r\n"}},
        {"BYE in the greeting",
         "INBOX",
         {"* BYE too busy"},
         {"Logging in to 127.0.0.1"},
         -1,
         "* BYE too busy",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server(c.Script);
        const Outcome r = Execute(ImapBox(server.HostPort(), c.Folder));
        EXPECT_EQ(r.Reported, c.Reported);
        EXPECT_EQ(r.Count, c.Count);
        EXPECT_EQ(r.Error, c.Error);
        // OnCounted must have been called whenever there is a count, even if the check fails
        // later: the refused log-out expects 4 here together with its error. With Count -1 it must
        // not have been called.
        EXPECT_EQ(r.Counted, c.Count >= 0 ? std::optional<std::int32_t>(c.Count) : std::nullopt);
        EXPECT_EQ(r.Prepared, 1);
        // The release has to match the preparation on the failing paths too, or whoever keeps the
        // client from OnClient would hold on to it after the check.
        EXPECT_EQ(r.Released, 1);
        EXPECT_TRUE(r.WasIMAP);
        // Compares everything the client sent, so an extra command fails the case as well. For the
        // BYE greeting that is nothing at all.
        EXPECT_EQ(server.Transcript(), c.Sent);
    }
}

TEST(MailCheck, AnEmptyFolderGoesToTheServerAsGivenWhenAsked) {
    testsupport::EnsureApp();
    ScriptedServer server({Greeting, "A1 OK in", StatusReply("\"\"", 2, 1), "A3 OK bye"});
    TmsMailCheck check;
    // By default an empty folder becomes INBOX, as a case above shows. With this off the name is
    // sent as the quoted empty string, so the STATUS line carries "" in place of a name.
    check.EmptyFolderIsInbox = false;
    std::int32_t counted = -1;
    check.OnCounted = [&](std::int32_t Count) { counted = Count; };
    check.Execute(ImapBox(server.HostPort(), ""));
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(server.Transcript(), (Lines{Login, Status("\"\""), "A3 LOGOUT\r\n"}));
}

TEST(MailCheck, POP3GoesThroughTheSharedCheckUnchanged) {
    ScriptedServer server({"+OK POP3 ready", "+OK", "+OK", "+OK 3 1234", "+OK bye"});
    // No protocol is given, so this also shows that a mailbox is POP3 unless told otherwise.
    const Outcome r = Execute(TmsMailbox{server.HostPort(), "u", "p", TmsSecurity::None});
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Reported, (Lines{"Logging in to 127.0.0.1", "3 messages waiting", "Logging out",
                                 "Disconnected"}));
    // The 3 is the first number of the STAT reply "+OK 3 1234".
    EXPECT_EQ(r.Count, 3);
    EXPECT_EQ(r.Counted, 3);
    EXPECT_FALSE(r.WasIMAP);
    EXPECT_EQ(r.Released, 1);
    EXPECT_EQ(server.Transcript(), (Lines{"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"}));
}

TEST(MailCheck, TheTrustedCertificateReachesTheClientOfEitherProtocol) {
    testsupport::TestCA ca;
    const auto own = ca.SelfSigned("Bridge", {"bridge.invalid"}, {});
    const auto other = ca.SelfSigned("Other", {"localhost"}, {"127.0.0.1"});
    const std::string ownPrint = testsupport::TestCA::Fingerprint(own.CertFile);
    const std::string otherPrint = testsupport::TestCA::Fingerprint(other.CertFile);
    // An empty Trusted means ordinary verification, which a self-signed certificate fails. A
    // fingerprint that does not match is refused with both values in the message. The refused
    // scripts stop after "<tls>", as no mail protocol follows.
    const struct {
        TmsMailProtocol Protocol;
        std::string Trusted;
        Lines Script;
        std::string Error;
    } cases[] = {
        {TmsMailProtocol::Pop3,
         ownPrint,
         {"<tls>", "<now>+OK POP3 ready", "+OK", "+OK", "+OK 3 1234", "+OK bye"},
         ""},
        {TmsMailProtocol::Pop3,
         "",
         {"<tls>"},
         "Certificate verification failed: self-signed certificate"},
        {TmsMailProtocol::Imap,
         ownPrint,
         {"<tls>", "<now>" + Greeting, "A1 OK in", StatusReply("INBOX", 5, 2),
          "<raw>* BYE see you\r\nA3 OK bye\r\n"},
         ""},
        {TmsMailProtocol::Imap,
         otherPrint,
         {"<tls>"},
         "Certificate verification failed: not the trusted certificate (trusted " + otherPrint +
             ", offered " + ownPrint + ")"},
    };
    for (const auto& c : cases) {
        // The server presents own in every case; only the fingerprint the mailbox trusts changes.
        testsupport::TlsScriptedServer server(c.Script, {own.CertFile, own.KeyFile, 10000});
        TmsMailbox box{server.HostPort(), "u", "pw", TmsSecurity::SslTls, c.Protocol};
        box.TrustedCertificate = c.Trusted;
        const Outcome r = Execute(box);
        EXPECT_EQ(r.Error, c.Error) << c.Trusted;
        // The expected number depends on the protocol: POP3 counts the 3 messages of STAT, IMAP
        // the 2 unread out of 5.
        EXPECT_EQ(r.Count, c.Error.empty() ? (c.Protocol == TmsMailProtocol::Imap ? 2 : 3) : -1);
    }
}

TEST(MailCheck, MissingFieldsFailBeforeAnyClientOfEitherProtocol) {
    for (const TmsMailProtocol protocol : {TmsMailProtocol::Pop3, TmsMailProtocol::Imap}) {
        struct Case {
            TmsMailbox Box;
            const char* Error;
        };
        // Not const, because the loop below puts the protocol into each box. The address is never
        // contacted, since the fields are checked first.
        Case cases[] = {
            {{"", "u", "p"}, "Server is not specified"},
            {{"127.0.0.1:1", "", "p"}, "User name is not specified"},
            {{"127.0.0.1:1", "u", ""}, "Password is not specified"},
        };
        for (Case& c : cases) {
            c.Box.Protocol = protocol;
            const Outcome r = Execute(c.Box);
            EXPECT_EQ(r.Error, c.Error);
            EXPECT_TRUE(r.Reported.empty());
            // No client was prepared and no line reported, so the error comes before "Logging in
            // to".
            EXPECT_EQ(r.Prepared, 0);
        }
    }
    // Without validation the empty password goes to the server as given.
    ScriptedServer server({"* OK [CAPABILITY IMAP4rev1] hi", "A1 NO empty"});
    TmsMailbox box = ImapBox(server.HostPort());
    box.Password.clear();
    const Outcome r = Execute(box, false);
    EXPECT_EQ(r.Error, "A1 NO empty");
    // This greeting offers no AUTH=PLAIN, so the client uses the LOGIN command, where the empty
    // password is visible as a pair of quotes.
    EXPECT_EQ(server.Transcript(), (Lines{"A1 LOGIN \"u\" \"\"\r\n"}));
}

// An OAuth2 mailbox hands its token to the client of either protocol, which logs in with it; a
// refused token ends the check with the server's verdict.
TEST(MailCheck, AnOAuth2MailboxLogsInWithItsTokenOnEitherProtocol) {
    const auto base64 = [](const std::string& Bytes) {
        return QByteArray::fromStdString(Bytes).toBase64().toStdString();
    };
    // A refused token is answered in two steps: first this challenge with the reason, then, once
    // the client has replied to it, the final error. The message shown to the user joins both, the
    // status in brackets and the server's last line.
    const std::string challenge = "+ " + base64(R"({"status":"invalid_token"})");
    // POP3 has no capabilities in its greeting here, so the client asks with CAPA first; the reply
    // runs over several lines and ends with the single dot.
    const std::string popCapa = "<raw>+OK\r\nSASL OAUTHBEARER\r\n.\r\n";
    const std::string imapGreeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] hi";
    struct Case {
        const char* Name;
        TmsMailProtocol Protocol;
        Lines Script;
        Lines Reported;
        std::string Error;
        Lines Sent; // <ob> stands for the first message
    };
    const Case cases[] = {
        {"POP3",
         TmsMailProtocol::Pop3,
         {"+OK", popCapa, "+OK", "+OK 3 1234", "+OK"},
         {"Logging in to 127.0.0.1", "3 messages waiting", "Logging out", "Disconnected"},
         "",
         {"CAPA\r\n", "AUTH OAUTHBEARER <ob>\r\n", "STAT\r\n", "QUIT\r\n"}},
        {"IMAP",
         TmsMailProtocol::Imap,
         {imapGreeting, "A1 OK in", StatusReply("INBOX", 5, 2), "<raw>* BYE\r\nA3 OK\r\n"},
         {"Logging in to 127.0.0.1", "2 unread messages", "Logging out", "Disconnected"},
         "",
         {"A1 AUTHENTICATE OAUTHBEARER <ob>\r\n", Status("\"INBOX\""), "A3 LOGOUT\r\n"}},
        {"POP3 refused",
         TmsMailProtocol::Pop3,
         {"+OK", popCapa, challenge, "-ERR [AUTH] no"},
         {"Logging in to 127.0.0.1"},
         "The server refused the access token (invalid_token): -ERR [AUTH] no",
         {"CAPA\r\n", "AUTH OAUTHBEARER <ob>\r\n", "AQ==\r\n"}},
        {"IMAP refused",
         TmsMailProtocol::Imap,
         {imapGreeting, challenge, "A1 NO [AUTHENTICATIONFAILED] no"},
         {"Logging in to 127.0.0.1"},
         "The server refused the access token (invalid_token): A1 NO [AUTHENTICATIONFAILED] no",
         {"A1 AUTHENTICATE OAUTHBEARER <ob>\r\n", "AQ==\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server(c.Script);
        TmsMailbox box = ImapBox(server.HostPort());
        box.Protocol = c.Protocol;
        // Execute validates by default, so a check that runs with the password cleared shows that
        // an OAuth2 mailbox does not need one.
        box.Password.clear();
        box.Authentication = TmsAuthentication::OAuth2;
        box.AccessToken = "tok";
        const Outcome r = Execute(box);
        EXPECT_EQ(r.Error, c.Error);
        EXPECT_EQ(r.Reported, c.Reported);
        EXPECT_EQ(r.WasIMAP, c.Protocol == TmsMailProtocol::Imap);
        // Built for each case because the message contains the server's port. The literal is split
        // before "auth" because a hex escape takes every hex digit that follows: "\x01auth" would
        // be read as \x01a and lose the letter.
        const std::string first =
            base64("n,a=u,\x01host=127.0.0.1\x01port=" + std::to_string(server.Port()) +
                   "\x01"
                   "auth=Bearer tok\x01\x01");
        Lines sent = c.Sent;
        // Works on a copy, as the cases are const; 4 is the length of "<ob>". Lines without the
        // mark stay as they are.
        for (std::string& line : sent)
            if (const auto at = line.find("<ob>"); at != std::string::npos)
                line.replace(at, 4, first);
        EXPECT_EQ(server.Transcript(), sent);
    }
}

TEST(MailCheck, ThePOP3CheckRefusesAnIMAPMailbox) {
    TmsMailboxCheck check;
    int prepared = 0;
    check.OnClient = [&](TmsPOPClient&) { ++prepared; };
    // This class handles POP3 only. It has to throw before OnClient is called, so that an IMAP
    // mailbox is never spoken to in the wrong protocol.
    EXPECT_THROW(check.Execute(ImapBox("127.0.0.1:1")), Exception);
    EXPECT_EQ(prepared, 0);
}
