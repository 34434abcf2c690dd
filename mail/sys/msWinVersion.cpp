/*
 * Builds one-line descriptions of an operating system by two separate routes. One overload words a
 * Windows version record given by the caller. The other asks uname, reads an os-release file and
 * passes both to DescribeSystem, which works on its arguments alone and falls back from the
 * distribution's name to the kernel's. No state is kept between calls.
 */
#include "sys/msWinVersion.h"

#include "core/msexcept.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace ms {

namespace {

std::string Format(const char* Pattern, auto... Args) {
    char buffer[512];
    // snprintf returns the length the full text would have had, so the result is capped at 511
    // characters, the buffer less its terminator. A negative return means failure and gives an
    // empty text.
    const int n = std::snprintf(buffer, sizeof buffer, Pattern, Args...);
    return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(n, sizeof buffer - 1));
}

// The service-pack text up to its terminating zero, never past the field.
std::string CSDText(const TOSVersionInfoEx& Info) {
    std::size_t length = 0;
    while (length < Info.CSDVersion.size() && Info.CSDVersion[length] != '\0')
        ++length;
    return std::string(Info.CSDVersion.data(), length);
}

// One value of an os-release file: quotes removed, the escapes of a double-quoted shell string
// undone, control characters turned to blanks (the description is one line).
std::string Unquote(std::string_view Value) {
    std::string out;
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one. Between single quotes a backslash is an ordinary character, so nothing is
    // undone.
    if (Value.size() >= 2 && Value.front() == '\'' && Value.back() == '\'') {
        out = Value.substr(1, Value.size() - 2);
    } else if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"') {
        Value = Value.substr(1, Value.size() - 2);
        for (std::size_t i = 0; i < Value.size(); ++i) {
            // Steps onto the escaped character, which is then copied without its backslash. A
            // backslash before any other character, or at the very end, is kept: \$ becomes $,
            // while \n stays as two characters.
            if (Value[i] == '\\' && i + 1 < Value.size() &&
                std::string_view("\\$\"`").find(Value[i + 1]) != std::string_view::npos)
                ++i;
            out.push_back(Value[i]);
        }
    } else {
        out = Value;
    }
    // The cast matters where char is signed: the bytes of UTF-8 letters would be negative, fall
    // below 0x20 and be blanked.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return out;
}

// An empty result means that the key is missing or that its last assignment is empty; callers
// treat both alike.
std::string OsReleaseValue(std::string_view Text, std::string_view Key) {
    std::string found;
    while (!Text.empty()) {
        const std::size_t end = Text.find('\n');
        // On a last line without a newline, end is npos and substr takes all that is left; Text
        // then becomes empty and ends the loop.
        std::string_view line = Text.substr(0, end);
        Text = end == std::string_view::npos ? std::string_view() : Text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // The "=" must follow the key directly, so VERSION does not match VERSION_ID=12. The size
        // test comes first and keeps the index inside the line.
        if (line.size() > Key.size() && line.substr(0, Key.size()) == Key &&
            line[Key.size()] == '=')
            found = Unquote(line.substr(Key.size() + 1)); // the last assignment counts
    }
    return found;
}

std::string ReadFile(const char* Path) {
    std::ifstream in(Path, std::ios::binary);
    // A file that cannot be opened reads as empty, which lets the caller try the next path.
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::string GetWindowsVersionString(const TOSVersionInfoEx& Info, bool Extended) {
    std::string text;
    const auto major = static_cast<std::int32_t>(Info.MajorVersion);
    const auto minor = static_cast<std::int32_t>(Info.MinorVersion);
    // Just the low 16 bits are printed as the build: 0x04000565 gives 0x0565, which is 1381.
    const int build = static_cast<int>(Info.BuildNumber & 0xFFFF);
    const std::string csd = CSDText(Info);

    if (Info.PlatformId == VER_PLATFORM_WIN32_NT) {
        if (Info.MajorVersion <= 4)
            text = "Microsoft Windows NT ";
        else if (Info.MajorVersion == 5 && Info.MinorVersion == 0)
            text = "Microsoft Windows 2000 ";
        // Example: version 5.1, a workstation without the personal bit, "Service Pack 2" and build
        // 2600 give "Microsoft Windows XP Professional Service Pack 2 (Build 2600)". ProductType
        // and SuiteMask lie after CSDVersion, so they are read under Extended alone.
        if (Extended) {
            if (Info.ProductType == VER_NT_WORKSTATION) {
                if (Info.MajorVersion == 5 && Info.MinorVersion == 1)
                    text += "Microsoft Windows XP ";
                text += (Info.SuiteMask & VER_SUITE_PERSONAL) ? "Home Edition " : "Professional ";
            } else if (Info.ProductType == VER_NT_SERVER) {
                if (Info.MajorVersion == 5 && Info.MinorVersion == 2)
                    text += "Microsoft Windows .NET ";
                // Order decides when several bits are set: a record with both the datacenter and
                // the enterprise bit is named DataCenter Server.
                if (Info.SuiteMask & VER_SUITE_DATACENTER)
                    text += "DataCenter Server ";
                else if (Info.SuiteMask & VER_SUITE_ENTERPRISE)
                    text += Info.MajorVersion == 4 ? "Advanced Server " : "Enterprise Server ";
                else if (Info.SuiteMask == VER_SUITE_BLADE)
                    text += "Web Server ";
                else
                    text += "Server ";
            }
        }
        // Up to version 4 the name carries no release, so the numbers are written out: "Version
        // 4.0 Service Pack 6 (Build 1381)".
        if (Info.MajorVersion <= 4)
            text += Format("Version %d.%d %s (Build %d)", major, minor, csd.c_str(), build);
        else
            text += Format("%s (Build %d)", csd.c_str(), build);
    } else if (Info.PlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // The second character of the service-pack text marks the sub-releases.
        const char mark = Info.CSDVersion[1];
        // A text of " B" has the mark 'B' and gives "Microsoft Windows 95 OSR2 "; an empty text
        // has a zero there and adds nothing. The trailing blank stays in the result.
        if (Info.MajorVersion == 4 && Info.MinorVersion == 0) {
            text += "Microsoft Windows 95 ";
            if (mark == 'C' || mark == 'B')
                text += "OSR2 ";
        } else if (Info.MajorVersion == 4 && Info.MinorVersion == 10) {
            text += "Microsoft Windows 98 ";
            if (mark == 'A')
                text += "SE ";
        } else if (Info.MajorVersion == 4 && Info.MinorVersion == 90) {
            text += "Microsoft Windows Millennium Edition ";
        }
    }
    return text;
}

std::string DescribeSystem(std::string_view OsRelease, const TKernelInfo& Kernel) {
    std::string text = OsReleaseValue(OsRelease, "PRETTY_NAME");
    if (text.empty()) {
        text = OsReleaseValue(OsRelease, "NAME");
        const std::string version = OsReleaseValue(OsRelease, "VERSION");
        // VERSION is added to a name but does not stand alone; without NAME the kernel's
        // description is used.
        if (!text.empty() && !version.empty())
            text += " " + version;
    }
    // Each part brings its own blank or brackets, so an empty one leaves no stray punctuation:
    // "Linux 6.1.0 (x86_64)", or just "Linux".
    if (text.empty())
        return Kernel.SysName + (Kernel.Release.empty() ? "" : " " + Kernel.Release) +
               (Kernel.Machine.empty() ? "" : " (" + Kernel.Machine + ")");
    // The comma is written when a kernel name or release follows it; a machine alone goes straight
    // into brackets.
    if (!Kernel.SysName.empty() || !Kernel.Release.empty()) {
        text += ",";
        if (!Kernel.SysName.empty())
            text += " " + Kernel.SysName;
        if (!Kernel.Release.empty())
            text += " " + Kernel.Release;
    }
    if (!Kernel.Machine.empty())
        text += " (" + Kernel.Machine + ")";
    return text;
}

std::string GetWindowsVersionString() {
    struct utsname name {};
    if (::uname(&name) != 0)
        RaiseLastOSError();
    std::string osRelease = ReadFile("/etc/os-release");
    // The second file is tried when the first is missing or empty. If neither yields text, the
    // kernel's data still makes a description.
    if (osRelease.empty())
        osRelease = ReadFile("/usr/lib/os-release");
    // The braces fill TKernelInfo in field order: SysName, Release, Machine. All three are text,
    // so a swapped pair would still compile.
    return DescribeSystem(osRelease, {name.sysname, name.release, name.machine});
}

} // namespace ms
