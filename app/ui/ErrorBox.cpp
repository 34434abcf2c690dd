/*
 * Turns an exception into a caption and a text and shows them once, through a presenter, a message
 * box or stderr. Guard catches what a handler throws and hands it to ShowException, which joins
 * ApplicationTitle, MessageOf and BoxText. The presenter is one static shared by the process.
 */
#include "ui/ErrorBox.h"

#include "core/msexcept.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdio>

namespace ErrorBox {

namespace {
TPresenter& Presenter() {
    static TPresenter presenter;
    return presenter;
}
} // namespace

void SetPresenter(TPresenter Value) {
    Presenter() = std::move(Value);
}

QString ApplicationTitle() {
    // "MailTool.exe" becomes "Mailtool": the first letter keeps its case.
    QString name = QCoreApplication::instance() != nullptr
                       ? QFileInfo(QCoreApplication::applicationFilePath()).fileName()
                       : QStringLiteral("postwatch");
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

std::string BoxText(const std::string& Message) {
    // Compared as unsigned, so a last byte of 0x80 or above counts as a letter and gets its stop;
    // "Failed!" stays, as '!' is 33 and '.' 46.
    if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.')
        return Message + ".";
    return Message;
}

std::string MessageOf(const std::exception_ptr& Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const ms::Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

void ShowException(const std::exception_ptr& Error) noexcept {
    try {
        const QString caption = ApplicationTitle();
        const QString text = QString::fromLocal8Bit(BoxText(MessageOf(Error)));
        if (Presenter()) {
            Presenter()(caption, text);
        } else if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
            // Widgets need a QApplication; without one the text goes to stderr.
            QMessageBox::critical(nullptr, caption, text, QMessageBox::Ok);
        } else {
            std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(),
                         text.toLocal8Bit().constData());
        }
    } catch (...) {
        // Nothing is left to report with.
    }
}

bool Guard(const std::function<void()>& Handler) noexcept {
    try {
        Handler();
        return true;
    } catch (...) {
        ShowException(std::current_exception());
        return false;
    }
}

} // namespace ErrorBox
