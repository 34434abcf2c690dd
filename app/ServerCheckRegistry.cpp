/*
 * Maps each setting to one entry in the Options or Email section of the settings file and turns
 * stored text into typed values. Plain settings pass straight through with a default, while the
 * password, security, protocol and folder need a conversion or a fallback. Mailbox builds on
 * MailboxFields, which reads and validates the login data first, then adds the choices that can be
 * rejected and lastly the folder. Since every getter reads anew, a setter running between two
 * reads can change what the second one sees.
 */
#include "ServerCheckRegistry.h"

#include "EncDec.h"

#include "core/msstrutils.h"

std::shared_ptr<TServerRegistry> ServerRegistry;

namespace {
// The section names and the entry names below are part of the stored format: renaming one makes
// existing settings read as missing, so their defaults apply.
constexpr const char* Options = "Options";
constexpr const char* Email = "Email";
} // namespace

TServerRegistry::TServerRegistry() : FIniFile(KeyName, ms::KEY_ALL_ACCESS) {}

bool TServerRegistry::AutoStart() const {
    return FIniFile.ReadBool(Options, "AutoStart", false);
}
void TServerRegistry::SetAutoStart(bool Value) {
    FIniFile.WriteBool(Options, "AutoStart", Value);
}

bool TServerRegistry::LogToFile() const {
    return FIniFile.ReadBool(Options, "Log to file", false);
}
void TServerRegistry::SetLogToFile(bool Value) {
    FIniFile.WriteBool(Options, "Log to file", Value);
}

// Unlike the other two switches, this one counts as on until it has been stored as off.
bool TServerRegistry::ShowNextCheck() const {
    return FIniFile.ReadBool(Options, "Show Next Check", true);
}
void TServerRegistry::SetShowNextCheck(bool Value) {
    FIniFile.WriteBool(Options, "Show Next Check", Value);
}

// Ten applies when the entry is missing; neither this getter nor its setter applies a range.
std::int32_t TServerRegistry::TickCount() const {
    return FIniFile.ReadInteger(Options, "Tick Count", 10);
}
void TServerRegistry::SetTickCount(std::int32_t Value) {
    FIniFile.WriteInteger(Options, "Tick Count", Value);
}

std::string TServerRegistry::Server() const {
    return FIniFile.ReadString(Email, "Server", "");
}
void TServerRegistry::SetServer(const std::string& Value) {
    FIniFile.WriteString(Email, "Server", Value);
}

std::string TServerRegistry::UserName() const {
    return FIniFile.ReadString(Email, "User Name", "");
}
void TServerRegistry::SetUserName(const std::string& Value) {
    FIniFile.WriteString(Email, "User Name", Value);
}

std::string TServerRegistry::Password() const {
    return EncDec::UnscramblePassword(FIniFile.ReadString(Email, "Password", ""));
}
void TServerRegistry::SetPassword(const std::string& Value) {
    // Scrambled first, so a refused password writes nothing.
    FIniFile.WriteString(Email, "Password", EncDec::ScramblePassword(Value));
}

std::optional<ms::TmsSecurity> TServerRegistry::Security() const {
    // Read as text, not with ReadInteger, so that a missing entry and a malformed one stay
    // distinguishable.
    const std::string text = FIniFile.ReadString(Email, "Security", "");
    if (text.empty())
        return ms::TmsSecurity::None;
    // Text that is no number becomes -1 and joins the default branch: "2" gives StartTls, while
    // "7" and "tls" both give nullopt.
    switch (ms::TryStrToInt(text).value_or(-1)) {
    case 0:
        return ms::TmsSecurity::None;
    case 1:
        return ms::TmsSecurity::SslTls;
    case 2:
        return ms::TmsSecurity::StartTls;
    default:
        return std::nullopt;
    }
}

void TServerRegistry::SetSecurity(ms::TmsSecurity Value) {
    // The numbers are spelled out so the stored format does not depend on the order of the
    // enumerators; they must match the cases in Security.
    std::int32_t stored = 0;
    switch (Value) {
    case ms::TmsSecurity::None:
        stored = 0;
        break;
    case ms::TmsSecurity::SslTls:
        stored = 1;
        break;
    case ms::TmsSecurity::StartTls:
        stored = 2;
        break;
    }
    FIniFile.WriteInteger(Email, "Security", stored);
}

std::optional<ms::TmsMailProtocol> TServerRegistry::Protocol() const {
    const std::string text = ms::UpperCase(FIniFile.ReadString(Email, "Protocol", ""));
    if (text.empty() || text == "POP3")
        return ms::TmsMailProtocol::Pop3;
    if (text == "IMAP")
        return ms::TmsMailProtocol::Imap;
    return std::nullopt;
}

void TServerRegistry::SetProtocol(ms::TmsMailProtocol Value) {
    FIniFile.WriteString(Email, "Protocol", Value == ms::TmsMailProtocol::Imap ? "IMAP" : "POP3");
}

std::string TServerRegistry::Folder() const {
    const std::string folder = FIniFile.ReadString(Email, "Folder", "");
    return folder.empty() ? std::string("INBOX") : folder;
}

void TServerRegistry::SetFolder(const std::string& Value) {
    FIniFile.WriteString(Email, "Folder", Value);
}

ms::TmsMailbox TServerRegistry::MailboxFields() const {
    // Each field is checked before the next is read, so a missing server or user name is
    // reported before a password that cannot be read.
    ms::TmsMailbox box;
    box.Server = Server();
    box.UserName = UserName();
    if (box.Server.empty() || box.UserName.empty())
        ms::ValidateMailbox(box);
    box.Password = Password();
    ms::ValidateMailbox(box);
    return box;
}

// Problems surface in a fixed order: login fields, security, protocol. The caller gets a complete
// mailbox or an exception, never a partly filled one.
ms::TmsMailbox TServerRegistry::Mailbox() const {
    ms::TmsMailbox box = MailboxFields();
    const std::optional<ms::TmsSecurity> security = Security();
    // An unknown value fails the check rather than fall back to plain text.
    if (!security)
        throw ms::Exception("Connection security setting is not valid");
    box.Security = *security;
    const std::optional<ms::TmsMailProtocol> protocol = Protocol();
    // Never guess the protocol: a wrong guess would send the password to the wrong service.
    if (!protocol)
        throw ms::Exception("Protocol setting is not valid");
    box.Protocol = *protocol;
    box.Folder = Folder();
    return box;
}
