/*
 * Checks the texts that describe an operating system. One part feeds hand-made Windows version
 * records through Record into GetWindowsVersionString, with a table of cases covering versions,
 * editions and service packs. The other passes os-release text and kernel facts to DescribeSystem,
 * and finally calls GetWindowsVersionString without arguments, which describes the machine the
 * test runs on. Apart from that last call the inputs are fixed, so whole strings are compared,
 * blanks included.
 */
#include "sys/msWinVersion.h"

#include "core/msexcept.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>
#include <string>

using namespace ms;

namespace {

// One row of the table. Name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct TRecordCase {
    const char* Name;
    std::uint32_t Platform, Major, Minor, Build;
    const char* CSD;
    std::uint16_t Suite;
    std::uint8_t ProductType;
    // Whether Suite and ProductType count. Nt4Basic sets both but is not extended, so its text
    // names no edition.
    bool Extended;
    const char* Expected;
};

TOSVersionInfoEx Record(const TRecordCase& c) {
    TOSVersionInfoEx r;
    // Five 32-bit fields and 128 characters of text make 148 bytes; the extended fields add 8.
    r.OSVersionInfoSize = c.Extended ? 156 : 148;
    r.PlatformId = c.Platform;
    r.MajorVersion = c.Major;
    r.MinorVersion = c.Minor;
    r.BuildNumber = c.Build;
    // strncpy fills the rest of its range with zeros, so the short texts of the table end
    // properly. The last character of the field isn't written.
    std::strncpy(r.CSDVersion.data(), c.CSD, r.CSDVersion.size() - 1);
    r.SuiteMask = c.Suite;
    r.ProductType = c.ProductType;
    return r;
}

class RecordTable : public ::testing::TestWithParam<TRecordCase> {};

// The build number 0x0A280A28 is shown as 2600, its low half 0x0A28. An empty service pack leaves
// the blanks on both sides of it, hence the two before "(Build". In the 95 family no build is
// shown, and a service pack text of " B" or " C" turns 95 into 95 OSR2.
TEST_P(RecordTable, Describes) {
    const TRecordCase& c = GetParam();
    EXPECT_EQ(GetWindowsVersionString(Record(c), c.Extended), c.Expected);
}

// Build numbers carry the platform's high bits in the 95 family and on some NT builds: only the
// low 16 bits are shown.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordTable,
    ::testing::Values(
        TRecordCase{"XpProfessional", 2, 5, 1, 2600, "Service Pack 2", 0x0100, 1, true,
                    "Microsoft Windows XP Professional Service Pack 2 (Build 2600)"},
        TRecordCase{"XpHome", 2, 5, 1, 2600, "Service Pack 2", 0x0300, 1, true,
                    "Microsoft Windows XP Home Edition Service Pack 2 (Build 2600)"},
        TRecordCase{"W2000NoServicePack", 2, 5, 0, 2195, "", 0, 1, true,
                    "Microsoft Windows 2000 Professional  (Build 2195)"},
        TRecordCase{"Nt4Extended", 2, 4, 0, 1381, "Service Pack 6", 0, 1, true,
                    "Microsoft Windows NT Professional Version 4.0 Service Pack 6 (Build 1381)"},
        TRecordCase{"Nt4Basic", 2, 4, 0, 1381, "Service Pack 3", 0x0300, 1, false,
                    "Microsoft Windows NT Version 4.0 Service Pack 3 (Build 1381)"},
        TRecordCase{"Nt4AdvancedServer", 2, 4, 0, 1381, "Service Pack 6", 0x0002, 3, true,
                    "Microsoft Windows NT Advanced Server Version 4.0 Service Pack 6 (Build 1381)"},
        TRecordCase{"W2000EnterpriseServer", 2, 5, 0, 2195, "Service Pack 4", 0x0002, 3, true,
                    "Microsoft Windows 2000 Enterprise Server Service Pack 4 (Build 2195)"},
        TRecordCase{"DataCenterWinsOverEnterprise", 2, 5, 0, 2195, "", 0x0082, 3, true,
                    "Microsoft Windows 2000 DataCenter Server  (Build 2195)"},
        TRecordCase{"NetWebServer", 2, 5, 2, 3790, "", 0x0400, 3, true,
                    "Microsoft Windows .NET Web Server  (Build 3790)"},
        TRecordCase{"NetWebWithOtherFlag", 2, 5, 2, 3790, "", 0x0410, 3, true,
                    "Microsoft Windows .NET Server  (Build 3790)"},
        TRecordCase{"OtherProductType", 2, 5, 2, 3790, "SP1", 0, 2, true, "SP1 (Build 3790)"},
        TRecordCase{"Nt6Workstation", 2, 6, 0, 6000, "", 0, 1, true, "Professional  (Build 6000)"},
        TRecordCase{"BuildLow16Bits", 2, 5, 1, 0x0A280A28, "", 0, 1, true,
                    "Microsoft Windows XP Professional  (Build 2600)"},
        TRecordCase{"W95", 1, 4, 0, 0x040003B6, " A ", 0, 0, false, "Microsoft Windows 95 "},
        TRecordCase{"W95Osr2B", 1, 4, 0, 1111, " B", 0, 0, false, "Microsoft Windows 95 OSR2 "},
        TRecordCase{"W95Osr2C", 1, 4, 0, 1212, " C", 0, 0, false, "Microsoft Windows 95 OSR2 "},
        TRecordCase{"W98", 1, 4, 10, 1998, " ", 0, 0, false, "Microsoft Windows 98 "},
        TRecordCase{"W98SE", 1, 4, 10, 2222, " A ", 0, 0, false, "Microsoft Windows 98 SE "},
        TRecordCase{"WMe", 1, 4, 90, 3000, " ", 0, 0, false,
                    "Microsoft Windows Millennium Edition "},
        TRecordCase{"Other95Version", 1, 4, 20, 1, "", 0, 0, false, ""},
        TRecordCase{"OtherPlatform", 0, 3, 1, 1, "Win32s", 0, 0, false, ""}),
    [](const ::testing::TestParamInfo<TRecordCase>& Info) { return std::string(Info.param.Name); });

TEST(WinVersionTest, ServicePackTextWithoutTerminatorStopsAtTheField) {
    TOSVersionInfoEx r;
    r.PlatformId = VER_PLATFORM_WIN32_NT;
    r.MajorVersion = 5;
    r.MinorVersion = 1;
    r.ProductType = VER_NT_WORKSTATION;
    // All 128 characters are used and no zero follows, so the reader has to stop at the field's
    // length. The build number isn't set and shows as 0.
    r.CSDVersion.fill('x');
    EXPECT_EQ(GetWindowsVersionString(r, true),
              "Microsoft Windows XP Professional " + std::string(128, 'x') + " (Build 0)");
}

TEST(SystemDescriptionTest, FromOsReleaseAndKernel) {
    // Fixed kernel facts keep the expected texts independent of the machine.
    const TKernelInfo kernel{"Linux", "6.1.0-18-amd64", "x86_64"};
    // PRETTY_NAME wins; without it NAME and VERSION are joined, and with neither only the kernel
    // is left. Keys must match whole, and commented lines don't count. Double quotes allow
    // backslash escapes, single quotes keep their content as it is, and a carriage return at the
    // line's end is dropped. Control characters inside a value become blanks, so the escape
    // character before "[31m" shows as one.
    struct {
        const char* OsRelease;
        const char* Expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 (x86_64)"},
        {"PRETTY_NAME='Single Quoted $HOME'\n",
         "Single Quoted $HOME, Linux 6.1.0-18-amd64 (x86_64)"},
        {"PRETTY_NAME=\"Escaped \\\"q\\\" \\$x \\\\ \\`c\\`\"\r\n",
         "Escaped \"q\" $x \\ `c`, Linux 6.1.0-18-amd64 (x86_64)"},
        {"PRETTY_NAME=Bare\n", "Bare, Linux 6.1.0-18-amd64 (x86_64)"},
        {"# PRETTY_NAME=\"Commented\"\nNAME=Fedora\nVERSION=\"39 (Workstation)\"\n",
         "Fedora 39 (Workstation), Linux 6.1.0-18-amd64 (x86_64)"},
        {"MY_PRETTY_NAME=no\nPRETTY_NAMEX=no\n", "Linux 6.1.0-18-amd64 (x86_64)"},
        {"", "Linux 6.1.0-18-amd64 (x86_64)"},
        {"PRETTY_NAME=\"Two\tLines\x1b[31m\"\n", "Two Lines [31m, Linux 6.1.0-18-amd64 (x86_64)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DescribeSystem(c.OsRelease, kernel), c.Expected) << c.OsRelease;
    // With no kernel facts the comma and the brackets go too, leaving just the name.
    EXPECT_EQ(DescribeSystem("PRETTY_NAME=X\n", {}), "X");
}

TEST(SystemDescriptionTest, TheRunningSystem) {
    struct utsname name {};
    // Asks the running kernel for the same facts, so the check holds on whatever machine runs it.
    ASSERT_EQ(uname(&name), 0);
    const std::string text = GetWindowsVersionString();
    // Only the kernel part is looked for, since the distribution's name differs between machines.
    EXPECT_NE(text.find(std::string(name.sysname) + " " + name.release), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

} // namespace
