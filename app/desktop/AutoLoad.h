// The autostart entry: the desktop entry that starts the program when this user logs in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The autostart entry of this user: $XDG_CONFIG_HOME/autostart/kvPostwatch.desktop.
std::string AutoLoadEntryPath();

// The full path of the running executable.
std::string ExecutablePath();

// The Exec value of a desktop entry that runs Path with no arguments, as it stands in the file:
// the path in double quotes with ", `, $ and \ escaped, % doubled, then the escapes of a string
// value. Raises ms::Exception for a path that a desktop entry cannot hold (not UTF-8, or with
// control characters other than tab, line feed and carriage return).
std::string QuoteExecPath(const std::string& Path);
// The arguments of an Exec value as it stands in the file: the string escapes undone, then split
// and unquoted. Nothing for a value with an unterminated quote.
std::optional<std::vector<std::string>> SplitExecValue(std::string_view Value);

// The program the autostart entry starts: its Exec value when that is one argument, the whole
// value otherwise; empty when the entry is missing, unreadable, or hidden (Hidden=true).
std::string ReadAutoLoadValue();

// True when the autostart entry names ExePath, ASCII letter case aside.
bool IsAutoLoadEnabled(const std::string& ExePath);
bool IsAutoLoadEnabled();

// Enable writes the entry for ExePath (creating the folder); otherwise removes it, and a missing
// entry is no error. Raises ms::EInOutError when the entry cannot be written or removed.
void SetAutoLoad(bool Enable, const std::string& ExePath);
void SetAutoLoad(bool Enable);
