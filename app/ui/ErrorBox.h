#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <string>

// The error box for exceptions that escape a handler: caption the application title, text the
// message with a full stop added unless it already ends in one (or in a character below it).
namespace ErrorBox {

using TPresenter = std::function<void(const QString& Caption, const QString& Text)>;

// Replaces the modal box (tests record what would be shown); an empty presenter restores it.
void SetPresenter(TPresenter Presenter);

// The executable's file name up to its first full stop, the letters after the first in lower case.
QString ApplicationTitle();
std::string BoxText(const std::string& Message);
std::string MessageOf(const std::exception_ptr& Error);

// Shows the error; never throws.
void ShowException(const std::exception_ptr& Error) noexcept;

// The guard of every handler the event loop runs: an exception that escapes Handler is shown in
// the box and goes no further. False when one escaped; what the caller does after it is its own.
bool Guard(const std::function<void()>& Handler) noexcept;

} // namespace ErrorBox
