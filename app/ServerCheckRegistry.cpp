#include "ServerCheckRegistry.h"

#include "EncDec.h"

#include "core/msstrutils.h"

std::shared_ptr<TServerRegistry> ServerRegistry;

namespace {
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

std::int32_t TServerRegistry::Security() const {
    const std::string text = FIniFile.ReadString(Email, "Security", "");
    if (text.empty())
        return SecurityNone;
    return ms::TryStrToInt(text).value_or(-1);
}
void TServerRegistry::SetSecurity(std::int32_t Value) {
    FIniFile.WriteInteger(Email, "Security", Value);
}
