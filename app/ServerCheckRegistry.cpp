#include "ServerCheckRegistry.h"

#include "EncDec.h"
#include "SecretService.h"

#include "core/msstrutils.h"

std::shared_ptr<TServerRegistry> ServerRegistry;

namespace {
constexpr const char* Options = "Options";
constexpr const char* Email = "Email";
} // namespace

TServerRegistry::TServerRegistry() : TServerRegistry(std::make_unique<TSecretServiceKeyring>()) {}

TServerRegistry::TServerRegistry(std::unique_ptr<TKeyringBackend> Keyring)
    : FIniFile(KeyName, ms::KEY_ALL_ACCESS),
      FPasswords(std::make_unique<TPasswordStore>(std::move(Keyring), FIniFile)) {}

TMailboxId TServerRegistry::MailboxId() const {
    TMailboxId id{Email, Server(), UserName(), {}};
    const std::string server = ms::Trim(id.Server);
    if (!server.empty() && server.front() == '[')
        id.Name = server.substr(1, server.find(']') == std::string::npos ? std::string::npos
                                                                         : server.find(']') - 1);
    else
        id.Name = server.substr(0, server.find(':'));
    if (id.Name.empty())
        id.Name = "the mailbox"; // no server yet: the label still reads as a sentence
    return id;
}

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

bool TServerRegistry::ShowNextCheck() const {
    return FIniFile.ReadBool(Options, "Show Next Check", true);
}
void TServerRegistry::SetShowNextCheck(bool Value) {
    FIniFile.WriteBool(Options, "Show Next Check", Value);
}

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
    const TMailboxId before = MailboxId();
    FIniFile.WriteString(Email, "Server", Value);
    FPasswords->Rename(before, MailboxId());
}

std::string TServerRegistry::UserName() const {
    return FIniFile.ReadString(Email, "User Name", "");
}
void TServerRegistry::SetUserName(const std::string& Value) {
    const TMailboxId before = MailboxId();
    FIniFile.WriteString(Email, "User Name", Value);
    FPasswords->Rename(before, MailboxId());
}

std::string TServerRegistry::Password() const {
    return FPasswords->Read(MailboxId());
}
void TServerRegistry::SetPassword(const std::string& Value) {
    FPasswords->Write(MailboxId(), Value);
}
bool TServerRegistry::MayHavePassword() const {
    if (FPasswords->InFile(Email) || !FPasswords->KeyringReachable()) {
        std::string plain = EncDec::UnscramblePassword(FIniFile.ReadString(Email, "Password", ""));
        const bool some = !plain.empty();
        WipeString(plain);
        return some;
    }
    return true;
}

std::optional<ms::TmsSecurity> TServerRegistry::Security() const {
    const std::string text = FIniFile.ReadString(Email, "Security", "");
    if (text.empty())
        return ms::TmsSecurity::None;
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

void TServerRegistry::CheckMailboxFields() const {
    ms::TmsMailbox box;
    box.Server = Server();
    box.UserName = UserName();
    // Stands for "some password" unless none can be stored; the check reads the real one.
    box.Password = MayHavePassword() ? "*" : "";
    ms::ValidateMailbox(box);
}

ms::TmsMailbox TServerRegistry::Mailbox() const {
    ms::TmsMailbox box = MailboxFields();
    const std::optional<ms::TmsSecurity> security = Security();
    // An unknown value fails the check rather than fall back to plain text.
    if (!security)
        throw ms::Exception("Connection security setting is not valid");
    box.Security = *security;
    return box;
}

bool TServerRegistry::NotifyNewMail() const {
    return FIniFile.ReadBool(Options, "Notify about new mail", true);
}
void TServerRegistry::SetNotifyNewMail(bool Value) {
    FIniFile.WriteBool(Options, "Notify about new mail", Value);
}

bool TServerRegistry::ShowSenderAndSubject() const {
    return FIniFile.ReadBool(Options, "Show sender and subject", true);
}
void TServerRegistry::SetShowSenderAndSubject(bool Value) {
    FIniFile.WriteBool(Options, "Show sender and subject", Value);
}

std::string TServerRegistry::MailReaderCommand() const {
    return FIniFile.ReadString(Options, "Mail reader command", "");
}
void TServerRegistry::SetMailReaderCommand(const std::string& Value) {
    FIniFile.WriteString(Options, "Mail reader command", Value);
}
