#pragma once

#include <QString>

#include <functional>

class QWidget;

// A question the user answers with Yes or No, No the default: caption the application title, as
// the error box has.
namespace QuestionBox {

using TPresenter = std::function<bool(const QString& Caption, const QString& Text)>;

// Replaces the modal box (tests answer it); an empty presenter restores it.
void SetPresenter(TPresenter Presenter);

// True when the answer is Yes; Escape and the close box answer No.
bool Ask(QWidget* Parent, const QString& Text);

} // namespace QuestionBox
