#include "Application.h"

int main(int argc, char** argv) {
    return RunPostwatch(argc, argv);
}
