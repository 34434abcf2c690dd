#include "msprocess.h"

#include <QCoreApplication>

namespace ms {

void ProcessMessages() {
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
}

} // namespace ms
