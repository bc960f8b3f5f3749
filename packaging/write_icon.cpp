// SPDX-License-Identifier: BSD-3-Clause
// Writes the program's icon, which the program draws itself, as the PNG files of an icon theme:
// OUT/hicolor/SIZExSIZE/apps/quadrel.png. The build runs it for the install and the package.
#include "shell/program_icon.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: quadrel-icon OUT\n");
        return 2;
    }
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QString("%1/hicolor/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        if (!QDir().mkpath(dir) || !quadrel::programIcon().pixmap(size, size).save(dir + "/quadrel.png", "PNG")) {
            std::fprintf(stderr, "quadrel-icon: cannot write %s/quadrel.png\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
