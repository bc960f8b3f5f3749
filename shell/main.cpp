// SPDX-License-Identifier: BSD-3-Clause
#include "shell/quadrel_app.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Answered before Qt starts: packagers and scripts ask it on machines without a display.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Quadrel %s\n", QUADREL_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    return quadrel::runQuadrel(argc, argv);
}
