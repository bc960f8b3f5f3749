// The table of quadrel-cli's commands.
#include "cli/analysis.h"
#include "cli/command_table.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quadrel::cli {

namespace {

// Where a table goes: stdout, or the file of -o/--output.
class Output {
public:
    explicit Output(const Invocation& inv) {
        if (inv.has("output")) {
            m_path = inv.value("output");
            m_file = std::fopen(m_path.c_str(), "w");
            if (!m_file) throw std::runtime_error(m_path + ": cannot write the table");
        }
    }
    ~Output() {
        if (m_file) std::fclose(m_file);
    }
    FILE* stream() const { return m_file ? m_file : stdout; }
    void finish() {
        if (m_file && std::fclose(std::exchange(m_file, nullptr)) != 0)
            throw std::runtime_error(m_path + ": cannot write the table");
        if (!m_file && std::fflush(stdout) != 0) throw std::runtime_error("cannot write the table");
    }

private:
    std::string m_path;
    FILE* m_file = nullptr;
};

std::vector<std::string> filesOf(const Invocation& inv) {
    std::vector<std::string> files = inv.arguments;
    if (files.empty()) files.push_back(""); // the bundled sample
    return files;
}

std::string shownName(const std::string& path) { return path.empty() ? "sample" : path; }

// One analysis: a file, and the page of it when --page all walks a stack.
struct Unit {
    std::string file;
    std::optional<int> page;
};

// Runs `body` on the analysis of every file (every page of it with --page all); a file that fails is
// reported and the others go on.
template <typename Body>
int forEachFile(const Invocation& inv, Body&& body) {
    AnalysisPlan plan = planFrom(inv);
    const std::vector<std::string> files = filesOf(inv);
    int status = 0;
    bool headerWritten = false;
    Progress progress(files.size());
    auto report = [&](const std::string& name, const std::exception& e) {
        progress.clear();
        std::fprintf(stderr, "quadrel-cli: %s: %s\n", name.c_str(), e.what());
        status = 1;
    };
    for (size_t i = 0; i < files.size(); ++i) {
        progress.step(i, shownName(files[i]));
        std::vector<std::optional<int>> pages;
        try {
            pages = pagesToAnalyse(files[i], plan);
        } catch (const std::exception& e) {
            report(shownName(files[i]), e);
            continue;
        }
        for (const std::optional<int>& page : pages) {
            try {
                AnalysisPlan one = plan;
                one.page = page;
                Analysis a = analyse(files[i], one);
                body(Unit{files[i], page}, *a.doc, !headerWritten);
                headerWritten = true;
            } catch (const UsageError&) {
                throw;
            } catch (const std::exception& e) {
                report(shownName(files[i]) + (plan.allPages && page ? " page " + std::to_string(*page + 1) : ""), e);
            }
        }
    }
    return status;
}

std::string number(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

int runMeasure(const Invocation& inv) {
    Output out(inv);
    const bool several = inv.arguments.size() > 1;
    const bool pages = planFrom(inv).allPages;
    const int status = forEachFile(inv, [&](const Unit& unit, CQuadrelDoc& doc, bool first) {
        const FeatureList& features = *doc.GetFeatures();
        const FeatureValueTable& values = *doc.GetFeatureValues();
        if (first) {
            std::string head = "Id";
            if (several) head += ",File";
            if (pages) head += ",Page";
            for (const auto& [pos, f] : features) head += "," + csvField(featureName(f));
            std::fprintf(out.stream(), "%s\n", head.c_str());
        }
        const TCellIdList cells = doc.WorkingCells();
        for (size_t row = 0; row < cells.size(); ++row) {
            std::string line = std::to_string(cells.ids()[row].label);
            if (several) line += "," + csvField(shownName(unit.file));
            if (pages) line += "," + std::to_string(unit.page.value_or(0) + 1);
            for (const auto& [pos, f] : features) {
                auto it = values.find(f);
                line += ",";
                if (it != values.end() && row < it->second->size()) line += number("%.9g", (*it->second)[row]);
            }
            std::fprintf(out.stream(), "%s\n", line.c_str());
        }
    });
    out.finish();
    return status;
}

int runStats(const Invocation& inv) {
    Output out(inv);
    const bool several = inv.arguments.size() > 1;
    const bool pages = planFrom(inv).allPages;
    const int status = forEachFile(inv, [&](const Unit& unit, CQuadrelDoc& doc, bool first) {
        const FeatureList& features = *doc.GetFeatures();
        const StatisticsTable& stats = *doc.GetStatistics();
        if (first) {
            std::string head = "Statistic";
            if (several) head += ",File";
            if (pages) head += ",Page";
            for (const auto& [pos, f] : features) head += "," + csvField(featureName(f));
            std::fprintf(out.stream(), "%s\n", head.c_str());
        }
        for (int row = 0; row < kStatisticRowCount; ++row) {
            std::string line = statisticRowLabels()[static_cast<size_t>(row)];
            if (several) line += "," + csvField(shownName(unit.file));
            if (pages) line += "," + std::to_string(unit.page.value_or(0) + 1);
            for (const auto& [pos, f] : features) {
                auto it = stats.find(f);
                line += ",";
                if (it != stats.end()) line += number("%.17g", it->second.value(static_cast<StatisticRow>(row)));
            }
            std::fprintf(out.stream(), "%s\n", line.c_str());
        }
    });
    out.finish();
    return status;
}

int runClasses(const Invocation& inv) {
    Output out(inv);
    const bool several = inv.arguments.size() > 1;
    const bool pages = planFrom(inv).allPages;
    const int status = forEachFile(inv, [&](const Unit& unit, CQuadrelDoc& doc, bool first) {
        if (first) std::fprintf(out.stream(), "%s%sClass,Size,Cells\n", several ? "File," : "", pages ? "Page," : "");
        for (const auto& [name, list] : *doc.GetClasses()) {
            std::string ids;
            for (const TCellId& id : list->ids()) ids += (ids.empty() ? "" : " ") + std::to_string(id.label);
            std::string lead = several ? csvField(shownName(unit.file)) + "," : "";
            if (pages) lead += std::to_string(unit.page.value_or(0) + 1) + ",";
            std::fprintf(out.stream(), "%s%s,%zu,%s\n", lead.c_str(), csvField(name).c_str(), list->size(), ids.c_str());
        }
    });
    out.finish();
    return status;
}

int runSave(const Invocation& inv) {
    const AnalysisPlan plan = planFrom(inv);
    if (plan.allPages) throw UsageError("save writes one page: choose it with --page N");
    const std::string& in = inv.arguments[0];
    const std::string& out = inv.arguments[1];
    Analysis a = analyse(in, plan);
    std::string error;
    if (!a.doc->OnSaveDocument(out, error)) throw std::runtime_error(out + ": " + error);
    return 0;
}

int runExportImage(const Invocation& inv) {
    if (inv.has("label") && inv.has("roi-mask")) throw UsageError("--label and --roi-mask exclude each other");
    if (inv.has("integer") && !inv.has("label")) throw UsageError("--integer goes with --label");
    const AnalysisPlan plan = planFrom(inv);
    if (plan.allPages) throw UsageError("export-image writes one page: choose it with --page N");
    Analysis a = analyse(inv.arguments[0], plan);
    const auto kind = inv.has("integer")    ? CQuadrelDoc::ExportKind::LabelsInteger
                      : inv.has("label")    ? CQuadrelDoc::ExportKind::Labels
                      : inv.has("roi-mask") ? CQuadrelDoc::ExportKind::RegionMask
                                            : CQuadrelDoc::ExportKind::Image;
    std::string error;
    if (!a.doc->ExportImage(kind, inv.arguments[1], error)) throw std::runtime_error(inv.arguments[1] + ": " + error);
    return 0;
}

// The smallest and largest sample of a decoded page: the plane's, or the colour bytes of a picture.
std::pair<double, double> sampleRange(const DecodedImage& img) {
    if (img.plane) return {img.plane->minimum(), img.plane->maximum()};
    const Bitmap& b = *img.picture;
    int lo = 255, hi = 0;
    const bool grey = b.pixelFormat() == PixelFormat::Indexed8;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            if (grey) {
                const int v = b.row(y)[x];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            } else {
                const uint32_t p = b.row32(y)[x];
                for (int shift : {0, 8, 16}) {
                    const int v = static_cast<int>((p >> shift) & 0xFF);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
        }
    return {lo, hi};
}

int runInfo(const Invocation& inv) {
    Output out(inv);
    std::optional<PixelSize> given;
    if (inv.has("pixel-size")) given = planFrom(inv).pixelSize;
    std::fprintf(out.stream(),
                 "File,Format,Width,Height,Pages,Channels,SampleType,Bits,Minimum,Maximum,PixelWidth,PixelHeight,"
                 "PixelUnit,Calibration\n");
    int status = 0;
    for (const std::string& file : inv.arguments) {
        try {
            ImageLayout layout;
            DecodeResult r = probeImageFile(file, layout);
            if (!r.ok()) throw std::runtime_error(decodeMessage(r));
            // The value range covers every page and channel, read one plane at a time.
            double lo = 0, hi = 0;
            bool any = false;
            PictureCalibration cal;
            const int channels = layout.ordinaryPicture ? 1 : layout.channels;
            for (int page = 0; page < layout.pages; ++page)
                for (int channel = 0; channel < channels; ++channel) {
                    ImageChoice choice;
                    choice.page = page;
                    if (!layout.ordinaryPicture) choice.channel = channel;
                    DecodedImage img;
                    r = readImageFile(file, choice, img);
                    if (!r.ok()) throw std::runtime_error(decodeMessage(r));
                    if (!any) cal = pictureCalibration(img, given);
                    const auto [a, b] = sampleRange(img);
                    lo = any ? std::min(lo, a) : a;
                    hi = any ? std::max(hi, b) : b;
                    any = true;
                }
            const double px = 1.0 / cal.x.pixelsPerBaseUnit(), py = 1.0 / cal.y.pixelsPerBaseUnit();
            const bool micro = px < 0.1;
            std::fprintf(out.stream(), "%s,%s,%d,%d,%d,%d,%s,%d,%s,%s,%s,%s,%s,%s\n", csvField(file).c_str(),
                         layout.container.c_str(), layout.width, layout.height, layout.pages, layout.channels,
                         sampleTypeName(layout.sampleType), layout.bitsPerSample, number("%.9g", lo).c_str(),
                         number("%.9g", hi).c_str(), number("%.9g", micro ? px * 1000 : px).c_str(),
                         number("%.9g", micro ? py * 1000 : py).c_str(), micro ? "um" : "mm",
                         csvField(cal.source).c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quadrel-cli: %s: %s\n", file.c_str(), e.what());
            status = 1;
        }
    }
    out.finish();
    return status;
}

std::vector<OptionSpec> withOutput(std::vector<OptionSpec> options) {
    options.insert(options.begin(), {"output", "FILE", "write the table to FILE instead of standard output"});
    return options;
}

const char* const kFilesNote =
    "Each FILE is an image (.bmp, .png, .jpg, .tif) opened as the program opens it: calibrated from its\n"
    "resolution, restricted to the image minus its outer pixel ring, thresholded automatically. Without FILE\n"
    "the bundled sample picture is used. A file that cannot be opened is reported on stderr as\n"
    "'quadrel-cli: FILE: REASON' and skipped; the exit status is then 1.";

} // namespace

const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> table = {
        {"measure", "[FILE...]", "Prints the feature table: one row per working cell, one column per feature.",
         std::string(kFilesNote) +
             "\n\nThe first column, Id, is the cell's label value (0xFF000001 prints as 4278190081); with several\n"
             "files a File column follows. Values are printed with %.9g.",
         0, static_cast<size_t>(-1), withOutput(analysisOptions()), runMeasure},
        {"stats", "[FILE...]", "Prints the statistics of every feature over the working cells.",
         std::string(kFilesNote) +
             "\n\nRows: Size, Sum, Mean, Minimum, Maximum, Std Dev, CV, Skewness, Kurtosis; values printed with "
             "%.17g.",
         0, static_cast<size_t>(-1), withOutput(analysisOptions()), runStats},
        {"classes", "[FILE...]", "Prints every class with its size and its cells.", kFilesNote, 0,
         static_cast<size_t>(-1), withOutput(analysisOptions()), runClasses},
        {"save", "FILE OUT.ddm", "Analyses FILE and saves the analysis as a document.",
         "The document holds the image, the label image the options produced and the region of interest;\n"
         "opening it again measures exactly like FILE did. An existing OUT.ddm is replaced.",
         2, 2, analysisOptions(), runSave},
        {"export-image", "FILE OUT", "Writes the image, the label image or the region mask of FILE's analysis.",
         "The format follows OUT's extension (.bmp, .jpg, .tif, .png; .ddm writes a document holding the\n"
         "picture). The label image carries 0xFF000000 + n on the pixels of cell n and 0 elsewhere; the region\n"
         "mask is 255 inside the region of interest and 0 outside.",
         2, 2,
         [] {
             auto o = analysisOptions();
             o.insert(o.begin(), {{"label", "", "write the label image"},
                                  {"integer", "", "with --label: write cell numbers (Id - 4278190080) as 16 or 32-bit integers (TIFF)"},
                                  {"roi-mask", "", "write the mask of the region of interest"}});
             return o;
         }(),
         runExportImage},
        {"info", "FILE...", "Prints what each picture holds: size, pages, channels, samples, range, calibration.",
         "One row per file: the container (TIFF, BigTIFF, OME-TIFF, ImageJ TIFF, PNG, JPEG, BMP), width and\n"
         "height, pages and channels to choose among with --page and --channel, the sample type and bits, the\n"
         "smallest and largest sample over every page and channel, the pixel size (in um below 0.1 mm) and\n"
         "where the calibration comes from: OME, ImageJ, TIFF/PNG/JPEG resolution, --pixel-size, or\n"
         "'none: 1 pixel per millimetre'.",
         1, static_cast<size_t>(-1),
         withOutput({{"pixel-size", "SIZE[UNIT]", "the pixel size to report instead of the file's"}}), runInfo},
    };
    return table;
}

} // namespace quadrel::cli
