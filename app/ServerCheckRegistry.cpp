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

std::int32_t TServerRegistry::Security() const {
    const std::string text = FIniFile.ReadString(Email, "Security", "");
    if (text.empty())
        return SecurityNone;
    return ms::TryStrToInt(text).value_or(-1);
}
void TServerRegistry::SetSecurity(std::int32_t Value) {
    FIniFile.WriteInteger(Email, "Security", Value);
}
