#pragma once

// One QCoreApplication for the test process, made on first use on the main thread; the
// non-blocking socket mode needs it.

#include <QCoreApplication>

namespace testsupport {

inline void EnsureApp() {
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
}

} // namespace testsupport
