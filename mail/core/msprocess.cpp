/*
 * Runs pending Qt events; the repeated form rechecks the application object before each turn, as a
 * handler may end it.
 */
#include "msprocess.h"

#include <QCoreApplication>

namespace ms {

void ProcessMessages() {
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
}

void ProcessMessages(long long Turns) {
    for (long long i = 0; i < Turns && QCoreApplication::instance() != nullptr; ++i)
        QCoreApplication::processEvents();
}

} // namespace ms
