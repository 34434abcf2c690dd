#pragma once

#include <optional>
#include <string>

namespace tools {

// Reads a secret (a password) typed at the terminal that standard input is.
//
// When standard input is a terminal: writes Prompt to that terminal (never to standard output,
// which may be a pipe or a file), reads one line with echo off, and puts the terminal back as it
// was, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the program meanwhile (the signal then
// takes its usual course). Returns nothing when standard input is no terminal: the caller reads
// it as it always has.
std::optional<std::string> ReadSecretFromTerminal(const std::string& Prompt = "Password: ");

// The tools' password: the environment variable EnvName (taken out of the environment once
// read), else typed at the terminal as above (after Prompt), else the first line of standard
// input.
std::string ReadToolPassword(const char* EnvName, const std::string& Prompt = "Password: ");

} // namespace tools
