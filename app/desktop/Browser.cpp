/*
 * Hands a URL to an external program and returns without waiting for it. xdg-open is tried first;
 * if it is missing or fails to start, the BROWSER entries are tried in order until one starts.
 */
#include "desktop/Browser.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace {

// The first command of BROWSER (a list split by colons), with %s standing for the URL.
bool StartFromBrowserVariable(const QString& Url) {
    const QString variable = qEnvironmentVariable("BROWSER");
    for (const QString& entry : variable.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // Split before the URL goes in, so the URL stays within one argument whatever it contains.
        QStringList words = QProcess::splitCommand(entry);
        if (words.isEmpty())
            continue;
        bool placed = false;
        for (QString& word : words) {
            if (word.contains(QLatin1String("%s"))) {
                word.replace(QLatin1String("%s"), Url);
                placed = true;
            }
        }
        // "firefox" becomes firefox URL, while "lynx %s" already holds it.
        if (!placed)
            words.append(Url);
        const QString program = words.takeFirst();
        if (QProcess::startDetached(program, words))
            return true;
    }
    return false;
}

} // namespace

bool OpenInBrowser(const QUrl& Url, std::string* Why) {
    const QString url = Url.toString(QUrl::FullyEncoded);
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!opener.isEmpty() && QProcess::startDetached(opener, {url}))
        return true;
    if (StartFromBrowserVariable(url))
        return true;
    // Written only on failure; a caller may pass null.
    if (Why != nullptr)
        *Why = opener.isEmpty() ? "xdg-open is not installed and BROWSER names no browser"
                                : "xdg-open could not be started";
    return false;
}
