// SPDX-License-Identifier: BSD-3-Clause
// Writes docs/features.md from the feature catalogue: the page is never edited by hand, so it cannot drift
// from what the program measures. `cmake --build build --target feature-docs` writes it anew; the test
// feature_docs_current fails while the committed page differs.
#include "core/feature_catalog.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace quadrel;

int main(int argc, char** argv) {
    // Exactly one argument, the output path, is accepted; anything else is a usage error with exit
    // code 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_feature_docs OUT.md\n");
        return 2;
    }
    // The whole page is assembled in memory before the output file is opened, so the file is only
    // touched once the catalogue loop has finished.
    std::ostringstream s;
    // The fixed preamble explains units, number format and the Needs pixels column, and ends with
    // the Markdown table header whose seven columns the loop below fills in the same order.
    s << "# Features\n\n"
         "<!-- Made by tools/write_feature_docs from core/feature_catalog.cpp; edit the catalogue, then run\n"
         "     `cmake --build build --target feature-docs`. -->\n\n"
         "Every feature Quadrel measures, in identifier order. The identifiers are stored in documents, feature\n"
         "lists (`.fts`) and class rules (`.slt`) and never change. `quadrel-cli features`, `quadrel.features()`,\n"
         "the D-Bus property `AllFeatures`, the dialogs and the columns of `quadrel-cli measure -f all` list the\n"
         "same features.\n\n"
         "**Units.** Features marked calibrated are in the measure unit (mm by default, `--unit`, the Properties\n"
         "panel); the unit shown here is that of millimetres. A picture without calibration (and `--unit px`)\n"
         "measures them in pixels: px, px², px³. Other lengths are in pixels (px) whatever the calibration.\n"
         "Moments and coordinate sums are sums over the cell's pixels, each pixel a square of one px², hence\n"
         "their powers of px. Angles are in degrees. Intensities are grey levels (8-bit pictures) or the native\n"
         "samples of a deep picture. Every table shows these units from this catalogue: `quadrel-cli measure\n"
         "--header units` and the JSON `units`, Python's `DataFrame.attrs[\"units\"]`, the desktop program's\n"
         "table headers.\n\n"
         "**Pixels that are not square.** With a calibration whose pixels are sx wide and sy high, the calibrated\n"
         "lengths (perimeters, Feret and caliper diameters, the second-moment axes, the equivalent diameter)\n"
         "are measured in units on the cell's geometry, not as pixel lengths times sx; ratios stay in pixels.\n\n"
         "**Numbers.** Values are single-precision numbers, printed with the fewest digits that read back as the\n"
         "same number (`11.45`); Label is the whole label value.\n\n"
         "**Needs pixels.** These values are computed from the cell's pixels at measurement; the records stored\n"
         "in a `.ddm` of an older version do not hold them, so they are empty (NaN) until the cells are measured\n"
         "again.\n\n"
         "| Id | Name | Kind | Unit | Calibrated | Needs pixels | Definition |\n"
         "|---:|---|---|---|---|---|---|\n";
    // One row per catalogue entry, in the order featureCatalogue returns; the unit is rendered for
    // millimetres, as the preamble states, and the two flags become yes or no.
    for (const FeatureEntry& f : featureCatalogue())
        s << "| " << f.id << " | " << f.name << " | " << unitKindName(f.kind) << " | " << featureUnit(f, "mm") << " | "
          << (f.calibrated ? "yes" : "no") << " | " << (f.fromPixels ? "yes" : "no") << " | " << f.definition
          << " |\n";
    // Binary mode writes each newline as a single byte, so the file has the same bytes whichever
    // platform writes it.
    std::ofstream out(argv[1], std::ios::binary);
    out << s.str();
    // Closing before the check flushes the buffered text, so a failure to open, write or flush all
    // shows up in the stream state tested below.
    out.close();
    if (!out) {
        std::fprintf(stderr, "write_feature_docs: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
