/*
 * Asks through a modal Yes/No message box, unless a presenter has been set, in which case that
 * function gets the caption and text and its answer is returned.
 */
#include "ui/QuestionBox.h"

#include "ui/ErrorBox.h"

#include <QMessageBox>

namespace QuestionBox {

namespace {
// Constructed on first use, so a presenter can be set even during static initialisation.
TPresenter& Presenter() {
    static TPresenter presenter;
    return presenter;
}
} // namespace

void SetPresenter(TPresenter Value) {
    Presenter() = std::move(Value);
}

bool Ask(QWidget* Parent, const QString& Text) {
    const QString caption = ErrorBox::ApplicationTitle();
    if (Presenter())
        return Presenter()(caption, Text);
    QMessageBox box(QMessageBox::Question, caption, Text, QMessageBox::Yes | QMessageBox::No,
                    Parent);
    // Names are as typed: never taken for markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

} // namespace QuestionBox
