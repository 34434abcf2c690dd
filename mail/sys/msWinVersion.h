// A one-line description of the operating system, for the About box.
#pragma once

#include "sys/mssysexport.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ms {

// The Windows version record (its extended form; the basic form ends after CSDVersion).
struct MSSYS_EXPORT TOSVersionInfoEx {
    // The record's size, the version numbers and the platform.
    std::uint32_t OSVersionInfoSize = 156;
    std::uint32_t MajorVersion = 0;
    std::uint32_t MinorVersion = 0;
    std::uint32_t BuildNumber = 0;
    std::uint32_t PlatformId = 0;
    // The service-pack text, zero-terminated.
    std::array<char, 128> CSDVersion{};
    std::uint16_t ServicePackMajor = 0;
    std::uint16_t ServicePackMinor = 0;
    std::uint16_t SuiteMask = 0;
    std::uint8_t ProductType = 0;
    std::uint8_t Reserved = 0;
};

// Values of PlatformId, ProductType and SuiteMask.
constexpr std::uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr std::uint32_t VER_PLATFORM_WIN32_NT = 2;
constexpr std::uint8_t VER_NT_WORKSTATION = 1;
constexpr std::uint8_t VER_NT_SERVER = 3;
constexpr std::uint16_t VER_SUITE_ENTERPRISE = 0x0002;
constexpr std::uint16_t VER_SUITE_DATACENTER = 0x0080;
constexpr std::uint16_t VER_SUITE_PERSONAL = 0x0200;
constexpr std::uint16_t VER_SUITE_BLADE = 0x0400;

// The product name, edition, service pack and build of a Windows version record. Extended tells
// whether the record's fields after CSDVersion were filled.
MSSYS_EXPORT std::string GetWindowsVersionString(const TOSVersionInfoEx& Info, bool Extended);

// What uname reports.
struct MSSYS_EXPORT TKernelInfo {
    // The kernel's name, release and machine.
    std::string SysName;
    std::string Release;
    std::string Machine;
};

// The running system in one line, from the text of an os-release file and the kernel's
// identification: "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 (x86_64)". The
// distribution's PRETTY_NAME, else NAME and VERSION, else the kernel's name.
MSSYS_EXPORT std::string DescribeSystem(std::string_view OsRelease, const TKernelInfo& Kernel);

// The running system's description (/etc/os-release, or /usr/lib/os-release, and uname). Raises
// EOSError when the kernel cannot be asked.
MSSYS_EXPORT std::string GetWindowsVersionString();

} // namespace ms
