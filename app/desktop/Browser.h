// The user's web browser, opened as the desktop opens links.
#pragma once

#include <QUrl>

#include <string>

// Opens Url with xdg-open (which follows the desktop's choice and BROWSER); where xdg-open is
// not installed, with the first command of BROWSER. Does not wait for the browser. False, with
// why, when nothing could be started.
bool OpenInBrowser(const QUrl& Url, std::string* Why = nullptr);
