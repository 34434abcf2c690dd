/*
 * Checks how socket failures become EWinsockError and how host texts become addresses. System and
 * resolver errors are first mapped onto the Windows numbers, and a number then selects the text of
 * the exception, so the tests look at the mapping, the table of texts and the raised error
 * separately. The lookups go through the shared Winsock object and report their failures with the
 * same exception. No server is needed, but the tests with names depend on the resolver of the
 * machine.
 */
#include "net/mswsock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>
#include <string>

using namespace ms;

namespace {

std::string RaisedText(int code) {
    try {
        TmsWinsock::RaiseWinsockError(code);
    } catch (const EWinsockError& e) {
        return e.Message();
    }
    // Matches no expected text, so a call that returns without raising fails its case.
    return "(nothing raised)";
}

} // namespace

TEST(Winsock, ErrorTexts) {
    // A code without an entry gets the "Winsock error no" text, and 0 is such a code, while 10000
    // is the entry that prints as [0]. 65536 + 10061 is 75597, whose low 16 bits are 10061 again.
    const struct {
        int Code;
        const char* Text;
    } cases[] = {
        {10061, "[10061] Connection refused"},
        {10054, "[10054] Connection reset by peer"},
        {10060, "[10060] Connection timed out"},
        {10000, "[0] No Error"},
        {0, "Winsock error no 0"},
        {10001, "Winsock error no 10001"},
        {11001, "[11001] Host not found"},
        {11004, "[11004] Valid name, no data record of requested type"},
        {10013, "[10013] Permission denied."},
        {65536 + 10061, "[10061] Connection refused"}, // taken as a 16-bit number
    };
    for (const auto& c : cases)
        EXPECT_EQ(RaisedText(c.Code), c.Text) << c.Code;
}

TEST(Winsock, ErrorsCarryTheirNumber) {
    // The number is kept even when the table has no text for it, as with 10001.
    const struct {
        int Raised;
        int Code;
    } cases[] = {{10061, 10061}, {10054, 10054}, {65536 + 10061, 10061}, {10001, 10001}, {0, 0}};
    for (const auto& c : cases) {
        try {
            TmsWinsock::RaiseWinsockError(c.Raised);
            ADD_FAILURE() << "nothing raised";
        } catch (const EWinsockError& e) {
            EXPECT_EQ(e.ErrorCode(), c.Code) << c.Raised;
        }
    }
    // A failure of the library's own has no number.
    try {
        Winsock.GetHostAddress(std::string(200, 'h'));
        ADD_FAILURE() << "nothing raised";
    } catch (const EWinsockError& e) {
        EXPECT_EQ(e.ErrorCode(), 0);
        EXPECT_EQ(e.Message().rfind("Host name too long", 0), 0u) << e.Message();
    }
}

TEST(Winsock, TableHoldsExactlyTheKnownCodes) {
    int found = 0;
    // Covers the whole 16-bit range. Codes without an entry are recognised by their fallback text
    // and skipped.
    for (int code = 0; code < 65536; ++code) {
        const std::string text = TmsWinsock::ErrorText(code);
        if (text.rfind("Winsock error no ", 0) == 0)
            continue;
        ++found;
        // The bracketed number is the code, except for the "No Error" entry.
        const std::string expected = code == 10000 ? "[0]" : "[" + std::to_string(code) + "]";
        EXPECT_EQ(text.substr(0, expected.size()), expected) << code;
    }
    // The exact count notices a lost entry as well as an added one, so it has to change together
    // with the table.
    EXPECT_EQ(found, 52);
}

TEST(Winsock, MapsBaseErrorsOntoWindowsNumbers) {
    // Several errors may share a number: EPIPE and ECONNRESET both give 10054, so the mapping
    // cannot be reversed.
    const struct {
        int Errno;
        int Code;
    } cases[] = {
        {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060},   {EHOSTUNREACH, 10065},
        {ENETUNREACH, 10051},  {EAGAIN, 10035},     {EINTR, 10004},       {EADDRINUSE, 10048},
        {ENOTCONN, 10057},     {EPIPE, 10054},      {EINPROGRESS, 10036}, {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TmsWinsock::MapErrno(c.Errno), c.Code) << c.Errno;

    EXPECT_EQ(TmsWinsock::MapResolverError(EAI_NONAME, 0), 11001);
    EXPECT_EQ(TmsWinsock::MapResolverError(EAI_AGAIN, 0), 11002);
    EXPECT_EQ(TmsWinsock::MapResolverError(EAI_FAIL, 0), 11003);
    EXPECT_EQ(TmsWinsock::MapResolverError(EAI_NODATA, 0), 11004);
    // EAI_SYSTEM means that the real cause is in errno, passed as the second argument.
    // ECONNREFUSED gives 10061, as it does through MapErrno.
    EXPECT_EQ(TmsWinsock::MapResolverError(EAI_SYSTEM, ECONNREFUSED), 10061);
}

TEST(Winsock, HostAddress) {
    // Dotted addresses come back as given, without the resolver (none of these exists).
    EXPECT_EQ(Winsock.GetHostAddress("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(Winsock.GetHostAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(Winsock.GetHostAddress("localhost"), "127.0.0.1");

    try {
        Winsock.GetHostAddress("no-such-host.invalid");
        ADD_FAILURE() << "resolved a name that does not exist";
    } catch (const EWinsockError& e) {
        // Without a reachable resolver the answer is "try again" instead.
        const std::string& m = e.Message();
        EXPECT_TRUE(m == "[11001] Host not found" ||
                    m == "[11002] Non-Authoritative Host not found")
            << m;
    }
}

TEST(Winsock, HostAddresses) {
    const struct {
        const char* Host;
        int Family;
        const char* First;
    } cases[] = {
        {"192.0.2.7", AF_INET, "192.0.2.7"}, // literals never reach the resolver
        {"127.1", AF_INET, "127.0.0.1"},     // what inet_addr takes stays IPv4
        {"::1", AF_INET6, "::1"},
        {"2001:db8::5", AF_INET6, "2001:db8::5"},
        {"localhost", AF_INET, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        const auto list = Winsock.GetHostAddresses(c.Host, 2110);
        // The checks after this one read list[0], so an empty list has to end the test.
        ASSERT_FALSE(list.empty()) << c.Host;
        EXPECT_EQ(list[0].Family(), c.Family) << c.Host;
        EXPECT_EQ(list[0].Text(), c.First) << c.Host;
        for (const auto& a : list) {
            // The port lies in a different structure for each family and is stored in network byte
            // order, hence the casts and ntohs.
            const auto port = a.Family() == AF_INET6
                                  ? reinterpret_cast<const sockaddr_in6*>(&a.Address)->sin6_port
                                  : reinterpret_cast<const sockaddr_in*>(&a.Address)->sin_port;
            EXPECT_EQ(ntohs(port), 2110) << c.Host;
        }
    }
    try {
        Winsock.GetHostAddresses("no-such-host.invalid", 110);
        ADD_FAILURE() << "resolved a name that does not exist";
    } catch (const EWinsockError& e) {
        const std::string& m = e.Message();
        EXPECT_TRUE(m == "[11001] Host not found" ||
                    m == "[11002] Non-Authoritative Host not found")
            << m;
        EXPECT_TRUE(e.ErrorCode() == 11001 || e.ErrorCode() == 11002);
    }
    // One character more than the limit of 127.
    EXPECT_THROW(Winsock.GetHostAddresses(std::string(128, 'a'), 110), EWinsockError);
}

TEST(Winsock, HostNameLimit) {
    // 117 letters and the 10 characters of ".invalid.x" make the longest text allowed.
    const std::string name127 = std::string(117, 'a') + ".invalid.x"; // 127 characters
    ASSERT_EQ(name127.size(), 127u);
    try {
        // The lookup may fail for other reasons or even return. Only a complaint about the length
        // would be wrong here.
        Winsock.GetHostAddress(name127);
    } catch (const EWinsockError& e) {
        EXPECT_EQ(std::string(e.Message()).find("too long"), std::string::npos) << e.Message();
    }
    try {
        Winsock.GetHostAddress(name127 + "y");
        ADD_FAILURE() << "a 128-character host text was accepted";
    } catch (const EWinsockError& e) {
        EXPECT_EQ(e.Message(), "Host name too long (more than 127 characters)");
    }
}

TEST(Winsock, InetAddr) {
    // The address is in network byte order, so its value as an integer depends on the machine.
    // htons(1) == 1 holds only on a big-endian one, where the bytes 7F 00 00 01 read as
    // 0x7F000001; a little-endian one reads them as 0x0100007F.
    EXPECT_EQ(Winsock.GetInetAddr("127.0.0.1"), Winsock.htons(1) == 1 ? 0x7F000001u : 0x0100007Fu);
    EXPECT_THROW(Winsock.GetInetAddr("pop.example"), EWinsockError);
    EXPECT_EQ(Winsock.inet_ntoa(Winsock.GetInetAddr("10.1.2.3")), "10.1.2.3");
}
