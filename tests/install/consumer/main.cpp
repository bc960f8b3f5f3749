// SPDX-License-Identifier: BSD-3-Clause
// Counts and measures the cells of the bundled sample through the installed library: a picture in memory,
// the analysis with its defaults, and its table of cells as CSV.
#if __cplusplus < 202002L
#error "Quadrel::core must pass its C++20 requirement on"
#endif
#include <quadrel/document/analysis.h>
#include <quadrel/resources/sample_image.h>

#include <algorithm>
#include <cstdio>

int main() {
    quadrel::DecodedImage picture;
    const quadrel::DecodeResult decoded = quadrel::readImageMemory(quadrel::sampleImagePng(), {}, picture);
    if (!decoded.ok()) {
        std::fprintf(stderr, "consumer: %s\n", decoded.error.c_str());
        return 1;
    }
    quadrel::AnalysisRequest request;
    request.features = "Area,Perimeter,MeanIntensity";
    quadrel::AnalysisSource source;
    source.picture = &picture;
    const quadrel::AnalysisOutcome out = quadrel::runAnalysis("sample", request, source);
    if (!out.ok()) {
        std::fprintf(stderr, "consumer: %s\n", out.message.c_str());
        return 1;
    }
    std::vector<std::string> columns = quadrel::featureNames(*out.doc->GetFeatures());
    columns.insert(columns.begin(), "Id");
    const quadrel::TableWriter writer(quadrel::TableFormat::Csv, columns);
    const std::string table = writer.header() + writer.block({}, quadrel::cellRows(*out.doc));
    const size_t cells = out.doc->WorkingCells().size();
    if (static_cast<size_t>(std::count(table.begin(), table.end(), '\n')) != cells + 1 ||
        table.rfind("Id,Area,Perimeter,MeanIntensity\n", 0) != 0) {
        std::fprintf(stderr, "consumer: a table of %zu cells reads\n%s", cells, table.c_str());
        return 1;
    }
    std::printf("cells %zu\n", cells);
    return 0;
}
