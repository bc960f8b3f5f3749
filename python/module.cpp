// SPDX-License-Identifier: BSD-3-Clause
// The extension module of the Python package: numpy arrays and files into the analysis quadrel-cli runs,
// its tables back as numpy columns, and the per-file blocks of the Dask batch. The analysis runs without
// the GIL, so Python threads analyse in parallel.
#include "cli/analysis.h"
#include "cli/command_table.h"
#include "cli/tables.h"
#include "core/feature_catalog.h"
#include "core/features.h"
#include "core/image.h"
#include "document/ddm_layout.h"
#include "platform/codec_limits.h"
#include "platform/image_file.h"
#include "python/array_picture.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <set>

namespace py = pybind11;

namespace quadrel::python {

namespace {

// Documents pass their pictures through fixed names in the process's private folder, so two threads
// must not read or write .ddm files at once.
std::mutex g_documentFiles;

bool isDocumentPath(const std::string& path) {
    std::string ext = pathExtension(path);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".ddm";
}

// Python's texts may hold a NUL that no file name can: the system would cut the name there and write
// another file than the one named.
const std::string& checkedPath(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("a path cannot hold a NUL character: " + cli::printable(path));
    return path;
}

// The options of quadrel-cli's analysis, plus those its JSON blocks describe; an option the tool of this
// build does not know is refused, never silently left out.
cli::Invocation invocationOf(const std::map<std::string, std::vector<std::string>>& options) {
    static const std::set<std::string> known = [] {
        std::set<std::string> names = {"format", "header", "with-file"};
        for (const cli::OptionSpec& o : cli::analysisOptions())
            names.insert(o.name);
        return names;
    }();
    for (const auto& [name, values] : options) {
        if (!known.count(name)) throw cli::UsageError("this build of quadrel-cli has no option --" + name);
        for (const std::string& v : values)
            if (v.find('\0') != std::string::npos) throw cli::UsageError("--" + name + " cannot take a NUL character");
    }
    cli::Invocation inv;
    inv.options = options;
    return inv;
}

// Holds the array while a plane reads it; the last holder may be a thread without the GIL.
std::shared_ptr<const void> ownerOf(const py::array& arr) {
    PyObject* o = arr.ptr();
    Py_INCREF(o);
    return std::shared_ptr<const void>(o, [](const void* p) {
        if (!Py_IsInitialized()) return;
        py::gil_scoped_acquire gil;
        Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
    });
}

ArrayView viewOf(const py::array& arr, bool borrow) {
    ArrayView v;
    v.ndim = static_cast<int>(arr.ndim());
    for (int i = 0; i < std::min(v.ndim, 3); ++i) {
        v.shape[static_cast<size_t>(i)] = arr.shape(i);
        v.strides[static_cast<size_t>(i)] = arr.strides(i);
    }
    v.data = static_cast<const uint8_t*>(arr.data());
    v.kind = arr.dtype().kind();
    v.itemsize = static_cast<int>(arr.itemsize());
    v.dtype = py::str(arr.dtype());
    const char order = arr.dtype().attr("byteorder").cast<std::string>().front();
    if (order == '>' && v.itemsize > 1)
        throw BadArray("big-endian samples: convert them with image.astype(image.dtype.newbyteorder('='))");
    if (borrow) v.owner = ownerOf(arr);
    return v;
}

// A file that could not be read or written: "PATH: REASON" in the tool's words, with the path apart so that
// Python can raise the OSError of the system's reason (FileNotFoundError, PermissionError, ...) or a
// ValueError for a file whose content is no picture.
class FileFailure : public std::runtime_error {
public:
    FileFailure(const std::string& path, const std::string& reason)
        : std::runtime_error(path + ": " + reason), path_(path), reason_(reason) {}
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_, reason_;
};

// The reason of a message that may already start with the path.
std::string reasonOf(const std::string& path, const std::string& message) {
    return message.rfind(path + ": ", 0) == 0 ? message.substr(path.size() + 2) : message;
}

// One analysis as Python holds it: the document and what describes it.
struct Result {
    cli::Analysis analysis;
    cli::AnalysisPlan plan;
    cli::Invocation inv;
    std::string name; // the File of the tool's table
    std::string path; // what was opened; empty for an array
    std::vector<std::string> warnings;
    std::optional<uint64_t> checksum; // of borrowed samples Python may still change

    CQuadrelDoc& doc() const { return *analysis.doc; }
};

py::array_t<double> doubles(std::vector<double>&& v) {
    auto* held = new std::vector<double>(std::move(v));
    py::capsule free(held, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(static_cast<py::ssize_t>(held->size()), held->data(), free);
}

py::array_t<int64_t> integers(std::vector<int64_t>&& v) {
    auto* held = new std::vector<int64_t>(std::move(v));
    py::capsule free(held, [](void* p) { delete static_cast<std::vector<int64_t>*>(p); });
    return py::array_t<int64_t>(static_cast<py::ssize_t>(held->size()), held->data(), free);
}

// The rows the tool writes, as columns: the first as given (ids or statistic names), numbers as doubles
// (NaN where the tool leaves a field empty).
py::list columnsOf(const std::vector<std::string>& names, const std::vector<TableRow>& rows) {
    py::list out;
    for (size_t c = 0; c < names.size(); ++c) {
        py::object column;
        if (c == 0 && !rows.empty() && std::holds_alternative<std::string>(rows[0][0])) {
            py::list texts;
            for (const TableRow& r : rows)
                texts.append(std::get<std::string>(r[0]));
            column = texts;
        } else if (c == 0 && names[0] == "Id") {
            std::vector<int64_t> ids;
            ids.reserve(rows.size());
            for (const TableRow& r : rows)
                ids.push_back(std::get<int64_t>(r[0]));
            column = integers(std::move(ids));
        } else {
            std::vector<double> values;
            values.reserve(rows.size());
            for (const TableRow& r : rows) {
                const TableValue& v = c < r.size() ? r[c] : TableValue{};
                values.push_back(std::holds_alternative<TableNumber>(v) ? std::get<TableNumber>(v).value
                                 : std::holds_alternative<int64_t>(v) ? static_cast<double>(std::get<int64_t>(v))
                                                                      : std::nan(""));
            }
            column = doubles(std::move(values));
        }
        out.append(py::make_tuple(names[c], column));
    }
    return out;
}

std::vector<std::string> featureColumnNames(const CQuadrelDoc& doc, const std::string& first) {
    std::vector<std::string> names{first};
    for (const auto& [pos, f] : *doc.GetFeatures())
        names.push_back(featureName(f));
    return names;
}

// The label image as numbers 1.. (Id - 4278190080), holding exactly the cells of the table: those the cleaning
// removed and those outside the working classes are background.
py::array_t<uint32_t> labelsOf(const Result& r) {
    BitmapPtr labels = r.doc().GetImage(kSlotLabels);
    if (!labels) throw std::runtime_error("there is no label image");
    const int w = labels->width(), h = labels->height();
    py::array_t<uint32_t> out({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
    uint32_t* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        const std::vector<bool> keep = r.doc().workingLabelNumbers();
        for (int y = 0; y < h; ++y) {
            const uint32_t* in = labels->row32(y);
            uint32_t* row = dst + static_cast<size_t>(y) * static_cast<size_t>(w);
            for (int x = 0; x < w; ++x) {
                const uint32_t v = in[x];
                row[x] = (v >> 24) == 0xFF && keep[v & kMaxLabelNumber] ? v & kMaxLabelNumber : 0u;
            }
        }
    }
    return out;
}

std::string descriptionOf(const Result& r) {
    const cli::Described d = cli::describe(r.name, r.path, r.doc(), r.plan, r.inv, r.doc().WorkingCells().size());
    std::string text;
    JsonValue(d.meta).write(text);
    return text;
}

// Runs the plan without the GIL. Documents are read under the lock of their private files.
void run(Result& r, const cli::AnalysisInput& given) {
    cli::AnalysisInput input = given;
    std::vector<std::string>* warnings = &r.warnings;
    input.warn = [warnings](const std::string& w) { warnings->push_back(w); };
    input.brightHint = "bright=True";
    input.darkHint = "dark=True";
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(g_documentFiles, std::defer_lock);
    if (!r.path.empty() && isDocumentPath(r.path)) lock.lock();
    r.analysis = cli::analyse(r.path.empty() ? r.name : r.path, r.plan, input);
}

std::unique_ptr<Result> analyseArray(const py::array& image,
                                     const std::map<std::string, std::vector<std::string>>& options,
                                     const std::string& name, const std::optional<py::array>& labels,
                                     uint64_t maxPixels) {
    // Before anything is copied: the array's claim is as unchecked as a file header's.
    if (image.ndim() >= 2) checkArrayLimits(image.shape(0), image.shape(1), maxPixels);
    if (labels && labels->ndim() >= 2) checkArrayLimits(labels->shape(0), labels->shape(1), maxPixels);
    auto r = std::make_unique<Result>();
    r->inv = invocationOf(options);
    r->plan = cli::planFrom(r->inv);
    r->name = name;
    const ArrayView view = viewOf(image, true);
    cli::AnalysisInput input;
    if (labels) input.labels = labelsFromArray(viewOf(*labels, true));
    DecodedImage picture;
    {
        py::gil_scoped_release release;
        picture = pictureFromArray(view);
    }
    input.picture = &picture;
    // What fails here is what the caller gave (labels of another size, a region file that holds none, ...):
    // a ValueError, as a bad array is.
    try {
        run(*r, input);
    } catch (const NotEnoughMemory&) {
        throw;
    } catch (const cli::UsageError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(e.what());
    }
    // Samples read in place that Python may still change: remember them as they were analysed.
    if (picture.plane && picture.plane->borrowed() && image.writeable()) {
        py::gil_scoped_release release;
        r->checksum = planeChecksum(*picture.plane);
    }
    // Only the description reads the plan from here on: the cells came from labels.
    if (labels) r->plan.labelsFile = "array";
    return r;
}

std::unique_ptr<Result> openFile(const std::string& path,
                                 const std::map<std::string, std::vector<std::string>>& options) {
    auto r = std::make_unique<Result>();
    r->inv = invocationOf(options);
    r->plan = cli::planFrom(r->inv);
    if (r->plan.allPages) throw cli::UsageError("open takes one page: choose it with page=N");
    r->name = checkedPath(path);
    r->path = path;
    // The tool's words: "FILE: REASON", with the system's reason when the file cannot be read.
    try {
        cli::checkReadable(path);
        run(*r, {});
    } catch (const cli::UsageError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw FileFailure(path, reasonOf(path, e.what()));
    }
    return r;
}

// A borrowed array changed since its analysis: saving it would pair other pixels with the cells.
class ChangedArray : public std::invalid_argument {
public:
    ChangedArray() : std::invalid_argument("the array changed after the analysis: analyse it again before saving") {}
};

void save(const Result& r, const std::string& path, const std::string& what) {
    using Kind = CQuadrelDoc::ExportKind;
    const std::map<std::string, Kind> kinds = {
        {"image", Kind::Image}, {"labels", Kind::LabelsInteger}, {"roi-mask", Kind::RegionMask}};
    if (what != "document" && !kinds.count(what))
        throw std::invalid_argument("save writes the document, the image, the labels or the roi-mask, not '" + what +
                                    "'");
    checkedPath(path);
    std::string error;
    bool ok = false;
    {
        py::gil_scoped_release release;
        NativePlanePtr plane = r.doc().GetNativePlane();
        if (r.checksum && plane && plane->borrowed() && planeChecksum(*plane) != *r.checksum) throw ChangedArray();
        std::lock_guard<std::mutex> lock(g_documentFiles);
        ok =
            what == "document" ? r.doc().OnSaveDocument(path, error) : r.doc().ExportImage(kinds.at(what), path, error);
    }
    if (!ok) {
        // The writer's words mostly name the file already.
        const std::string reason = error.empty() ? "could not be written" : reasonOf(path, error);
        if (reason.find("out of memory") != std::string::npos) throw NotEnoughMemory(path + ": " + reason);
        throw FileFailure(path, reason);
    }
}

// The Dask batch: the tool's table setup and one input's block, with failures as the tool words them.
py::tuple tableFrame(const std::map<std::string, std::vector<std::string>>& options, const std::string& format,
                     bool withFile) {
    const std::optional<TableFormat> f = tableFormatFromName(format);
    if (!f) throw cli::UsageError("--format takes csv, tsv or json, not '" + format + "'");
    const cli::TableSetup s = cli::tableSetup(invocationOf(options), cli::kMeasure, withFile, *f, false);
    return py::make_tuple(s.writer.columns(), s.writer.begin(), s.writer.header(), s.writer.separator(),
                          s.writer.end());
}

// The settings line of the record of an output folder, as quadrel-cli measure writes it.
std::string tableSettings(const std::map<std::string, std::vector<std::string>>& options, const std::string& format) {
    const std::optional<TableFormat> f = tableFormatFromName(format);
    if (!f) throw cli::UsageError("--format takes csv, tsv or json, not '" + format + "'");
    const cli::Invocation inv = invocationOf(options);
    const cli::TableSetup s = cli::tableSetup(inv, cli::kMeasure, true, *f, false);
    return cli::tableSettings(inv, cli::kMeasure, *f, s.writer);
}

py::tuple tableBlock(const std::map<std::string, std::vector<std::string>>& options, const std::string& format,
                     bool withFile, bool verbose, const std::string& shown, const std::string& path) {
    const std::optional<TableFormat> f = tableFormatFromName(format);
    if (!f) throw cli::UsageError("--format takes csv, tsv or json, not '" + format + "'");
    const cli::TableSetup s = cli::tableSetup(invocationOf(options), cli::kMeasure, withFile, *f, verbose);
    cli::FileOutcome o;
    {
        py::gil_scoped_release release;
        try {
            std::unique_lock<std::mutex> lock(g_documentFiles, std::defer_lock);
            if (isDocumentPath(checkedPath(path))) lock.lock();
            o = cli::tableBlock(s, shown, path);
        } catch (const std::exception& e) {
            o.ok = false;
            o.error = cli::failureText(e);
        }
    }
    return py::make_tuple(o.ok, py::bytes(o.block), o.error, o.notes, o.header, o.lengthUnit);
}

} // namespace

} // namespace quadrel::python

PYBIND11_MODULE(_quadrel, m) {
    using namespace quadrel;
    using namespace quadrel::python;
    m.doc() = "The analysis of quadrel-cli over numpy arrays and files";
    // Options the tool refuses are ValueErrors with the tool's words.
    py::register_exception<cli::UsageError>(m, "UsageError", PyExc_ValueError);
    py::register_exception<NotEnoughMemory>(m, "NotEnoughMemory", PyExc_MemoryError);
    // Raised with (path, reason); the package turns it into the OSError or ValueError it stands for.
    static py::exception<FileFailure> fileFailure(m, "FileFailure", PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const FileFailure& e) {
            py::object error = py::handle(fileFailure.ptr())(e.what(), e.path(), e.reason());
            PyErr_SetObject(fileFailure.ptr(), error.ptr());
        }
    });

    py::class_<Result>(m, "Analysis")
        .def_property_readonly("name", [](const Result& r) { return r.name; })
        .def_property_readonly("warnings", [](const Result& r) { return r.warnings; })
        .def_property_readonly("cell_count", [](const Result& r) { return r.doc().WorkingCells().size(); })
        .def_property_readonly("size",
                               [](const Result& r) {
                                   BitmapPtr b = r.doc().GetImage(kSlotSource);
                                   return b ? py::make_tuple(b->height(), b->width()) : py::make_tuple(0, 0);
                               })
        .def("labels", &labelsOf)
        .def("description", &descriptionOf)
        .def("table",
             [](const Result& r) { return columnsOf(featureColumnNames(r.doc(), "Id"), cli::kMeasure.rows(r.doc())); })
        .def("stats",
             [](const Result& r) {
                 return columnsOf(featureColumnNames(r.doc(), "Statistic"), cli::kStats.rows(r.doc()));
             })
        .def("classes", [](const Result& r) {
            py::dict out;
            for (const TableRow& row : cli::kClasses.rows(r.doc()))
                out[py::str(std::get<std::string>(row[0]))] =
                    integers(std::vector<int64_t>(std::get<std::vector<int64_t>>(row[2])));
            return out;
        });

    m.def("analyse_array", &analyseArray, py::arg("image"), py::arg("options"), py::arg("name"), py::arg("labels"),
          py::arg("max_pixels"));
    m.def("check_array_limits", &checkArrayLimits, py::arg("height"), py::arg("width"), py::arg("max_pixels"));
    m.def("default_max_pixels", [] { return maxPixels(); });
    m.def("open_file", &openFile, py::arg("path"), py::arg("options"));
    m.def("save", &save, py::arg("result"), py::arg("path"), py::arg("what"));
    m.def("features", [](const std::string& unit) {
        py::list out;
        for (const FeatureEntry& f : featureCatalogue())
            out.append(py::make_tuple(f.id, f.name, unitKindName(f.kind), featureUnit(f, unit), f.calibrated,
                                      f.definition));
        return out;
    }, py::arg("unit"));
    m.def("analysis_options", [] {
        py::list out;
        for (const cli::OptionSpec& o : cli::analysisOptions())
            out.append(py::make_tuple(o.name, o.valueName, o.help, o.repeatable,
                                      std::string(o.shortName ? 1 : 0, o.shortName)));
        return out;
    });
    m.def("check_options",
          [](const std::map<std::string, std::vector<std::string>>& options) { cli::planFrom(invocationOf(options)); });
    m.def("table_frame", &tableFrame, py::arg("options"), py::arg("format"), py::arg("with_file"));
    m.def("table_settings", &tableSettings, py::arg("options"), py::arg("format"));
    m.def("table_block", &tableBlock, py::arg("options"), py::arg("format"), py::arg("with_file"), py::arg("verbose"),
          py::arg("shown"), py::arg("path"));
    m.def("write_file_replacing", [](const std::string& path, const py::bytes& data) {
        checkedPath(path);
        const std::string bytes = data;
        std::string error;
        bool ok;
        {
            py::gil_scoped_release release;
            ok = writeFileReplacing(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                    error);
        }
        if (!ok) throw FileFailure(path, reasonOf(path, error));
    });
    m.def("version", [] { return cli::versionText(); });
}
