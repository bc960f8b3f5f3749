// SPDX-License-Identifier: BSD-3-Clause
#include "shell/file_filters.h"

#include "platform/image_file.h"

#include <QStringList>

namespace quadrel {

namespace {

// "*.BMP;*.DIB" -> "*.bmp *.BMP *.dib *.DIB": the platform's lists use ";", which Qt's choosers do not split.
QStringList patternsOf(const std::string& list) {
    QStringList out;
    for (const QString& p : QString::fromStdString(list).split(';', Qt::SkipEmptyParts)) {
        const QString lower = p.trimmed().toLower(), upper = p.trimmed().toUpper();
        if (!out.contains(lower)) out << lower;
        if (!out.contains(upper)) out << upper;
    }
    return out;
}

} // namespace

QString openFileFilter() {
    struct Kind {
        QString name;
        QStringList patterns;
    };
    std::vector<Kind> kinds;
    kinds.push_back({"Quadrel documents", patternsOf("*.DDM")});
    for (const ImageEncoder& e : imageEncoders())
        kinds.push_back({QString::fromStdString(e.formatDescription) + " pictures", patternsOf(e.filenameExtension)});
    // Files are read by their content, whatever their name: ".dat" files are documents or pictures.
    kinds.push_back({"Data files", patternsOf("*.DAT")});

    QStringList all;
    for (const Kind& k : kinds) all << k.patterns;
    QStringList entries{QString("All supported (%1)").arg(all.join(' '))};
    for (const Kind& k : kinds) entries << QString("%1 (%2)").arg(k.name, k.patterns.join(' '));
    return entries.join(";;");
}

} // namespace quadrel
