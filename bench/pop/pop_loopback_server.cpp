// Serves the benchmark's POP3 sessions on 127.0.0.1 until killed; prints the port first.

#include "popserver.h"

int main() {
    return benchsupport::ServeUntilSignalled(benchsupport::POPSession);
}
