// SPDX-License-Identifier: BSD-3-Clause
// Opening files into the document.
#include "document/quadrel_doc.h"

#include "core/progress.h"
#include "document/profile.h"
#include "document/ddm_layout.h"
#include "persistence/storage_document.h"
#include "platform/image_file.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace quadrel {

namespace {

std::optional<double> resolutionOf(const Bitmap& b, bool horizontal) {
    if (!b.hasResolution()) return std::nullopt;
    return horizontal ? b.horizontalResolution() : b.verticalResolution();
}

// The grey level of an 8-bit picture as displayPicture writes it; -1 for a format it does not write.
int greyLevel(const Bitmap& b, int x, int y) {
    if (b.pixelFormat() == PixelFormat::Indexed8) {
        const uint8_t i = b.row(y)[x];
        return i < b.paletteCount() ? static_cast<int>(b.palette()[i] & 0xFF) : i;
    }
    if (b.pixelFormat() == PixelFormat::Argb32) return static_cast<int>(b.row32(y)[x] & 0xFF);
    return -1;
}

// The grey level displayPicture gives a sample for a range.
int shownLevel(double sample, const DisplayRange& r) {
    const double v = (sample - r.low) * (r.high > r.low ? 255.0 / (r.high - r.low) : 0.0);
    return v >= 255.0 ? 255 : (v > 0.0 ? static_cast<int>(v + 0.5) : 0);
}

struct RecoveredRange {
    DisplayRange range;
    bool exact = false; // every pixel of the picture is the samples shown through the range
};

// A document keeps the contrast of a deep picture in its 8-bit picture: the samples shown through the range
// the user set when saving. The range is read back from the two (a straight line through the grey levels
// between black and white, on at most about a million pixels), whole numbers preferred for whole-number
// samples; none when the picture is not such a display of the samples.
std::optional<RecoveredRange> recoveredDisplayRange(const NativePlane& plane, const Bitmap& picture) {
    if (picture.width() != plane.width() || picture.height() != plane.height() || greyLevel(picture, 0, 0) < 0)
        return std::nullopt;
    const int w = plane.width(), h = plane.height();
    const int step = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(w) * h / (1 << 20))));
    struct Pixel {
        double sample;
        int level;
    };
    std::vector<Pixel> pixels;
    pixels.reserve(static_cast<size_t>((w / step + 1)) * static_cast<size_t>(h / step + 1));
    double n = 0, sd = 0, sv = 0, sdd = 0, sdv = 0;
    for (int y = 0; y < h; y += step)
        for (int x = 0; x < w; x += step) {
            const double v = plane.value(x, y);
            const int d = greyLevel(picture, x, y);
            if (!std::isfinite(v)) continue;
            pixels.push_back({v, d});
            if (d <= 0 || d >= 255) continue;
            n += 1;
            sd += d;
            sv += v;
            sdd += static_cast<double>(d) * d;
            sdv += d * v;
        }
    const double var = n * sdd - sd * sd;
    if (n < 2 || !(var > 0)) return std::nullopt;
    const double slope = (n * sdv - sd * sv) / var; // samples per grey level
    const double low = (sv - slope * sd) / n;
    if (!(slope > 0) || !std::isfinite(low)) return std::nullopt;
    const DisplayRange fitted{low, low + 255.0 * slope};
    auto mismatches = [&](const DisplayRange& r) {
        size_t bad = 0;
        for (const Pixel& p : pixels)
            bad += shownLevel(p.sample, r) != p.level;
        return bad;
    };
    DisplayRange best = fitted;
    size_t bestBad = mismatches(fitted);
    if (!isFloat(plane.type())) {
        const DisplayRange whole{std::round(fitted.low), std::round(fitted.high)};
        if (whole.high > whole.low) {
            const size_t bad = mismatches(whole);
            if (bad <= bestBad) {
                best = whole;
                bestBad = bad;
            }
        }
    }
    // Rounding may put a pixel at a border into the next level; more than that is another picture.
    if (bestBad > std::max<size_t>(1, pixels.size() / 1000)) return std::nullopt;
    return RecoveredRange{best, bestBad == 0 && step == 1};
}

} // namespace

void CQuadrelDoc::installOpened(BitmapPtr image, TCalibration cx, TCalibration cy, std::shared_ptr<CRegionObject> roi,
                                BitmapPtr labels, NativePlanePtr plane) {
    m_cells = std::make_shared<TCellDictionary>();
    m_cellBounds = std::make_shared<TSetOfCellBounds>();
    m_clickedPoints = std::make_shared<std::set<PointI>>();
    m_classes = std::make_shared<ClassStore>();
    m_featureValues = std::make_shared<FeatureValueTable>();
    m_statistics = std::make_shared<StatisticsTable>();
    clearSelectionState();
    cx.unitFactor = cy.unitFactor = unitFactor();
    *m_calibrationX = cx;
    *m_calibrationY = cy;

    const int w = image->width(), h = image->height();
    if (!roi || !roi->region) {
        roi = std::make_shared<CRegionObject>();
        roi->region = Region(Rect{1, 1, w - 2, h - 2});
    }
    m_roiRegion = roi;
    auto outside = std::make_shared<CRegionObject>();
    Region o(Rect{0, 0, w, h});
    if (o.combine(*roi->region, CombineMode::Exclude) == Status::Ok) outside->region = std::move(o);
    m_outsideRegion = outside;

    SetImage(kSlotSource, image);
    m_nativePlane = plane && plane->width() == w && plane->height() == h ? plane : nullptr;
    // A stored label image is used only when it fits the image; otherwise the image is thresholded anew.
    if (labels && labels->width() == w && labels->height() == h && labels->pixelFormat() == PixelFormat::Argb32) {
        SetImage(kSlotLabels, labels);
        RecomputeCells();
    } else {
        OnAutomaticThreshold();
    }
}

bool CQuadrelDoc::OpenPicture(BitmapPtr image, const std::string& name, std::string& error) {
    if (!image) {
        error = "no picture";
        return false;
    }
    m_origin = PictureOrigin{};
    if (image->hasResolution()) m_origin.calibrationSource = "resolution";
    installOpened(image, calibrationFromResolution(resolutionOf(*image, true)),
                  calibrationFromResolution(resolutionOf(*image, false)), nullptr, nullptr);
    m_pathName = name;
    return true;
}

bool CQuadrelDoc::OnOpenDocument(const std::string& path, std::string& error) {
    BusyScope busy(*m_ui, "Opening " + path);
    // Reading a pipe or a device could block for ever: only regular files are opened.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = std::filesystem::exists(path, ec) ? "not a regular file" : "no such file";
        return false;
    }
    if (isDdmDocument(path)) {
        DdmContent content;
        bool read = false;
        {
            ProgressStage stage(0.0, 0.4);
            read = readDdm(path, temporaryFolder(), content, error);
        }
        if (read) {
            progressCheckpoint(0.4);
            ProgressStage analysis(0.4, 1.0);
            // The cleaning settings of the analysis that saved the document: reopened, it gives its cells.
            if (content.settings) {
                m_settings.cleaning = *content.settings;
                m_settings.minimumSizeIsArea = false; // a document keeps its minimum size in pixels
            }
            auto roi = std::make_shared<CRegionObject>();
            roi->region = content.roi;
            m_origin = PictureOrigin{};
            m_origin.calibrationSource = "document";
            // The page and channel of its file that the saved picture was, for the title and the plane bar.
            if (content.plane) {
                m_origin.page = content.plane->page;
                m_origin.pages = content.plane->pages;
                m_origin.channel = content.plane->channel;
                m_origin.channels = content.plane->channels;
            }
            // The panel and the screen show one contrast: the one saved in the picture when it can be read
            // back, else the default, through which the picture is then shown anew.
            BitmapPtr picture = content.image;
            m_displayRange = DisplayRange{};
            if (content.native && picture && content.native->width() == picture->width() &&
                content.native->height() == picture->height()) {
                const std::optional<RecoveredRange> saved = recoveredDisplayRange(*content.native, *picture);
                m_displayRange = saved ? saved->range : defaultDisplayRange(*content.native);
                if (!saved || !saved->exact) {
                    if (BitmapPtr shown = displayPicture(*content.native, m_displayRange)) {
                        if (picture->hasResolution())
                            shown->setResolution(picture->horizontalResolution(), picture->verticalResolution());
                        picture = shown;
                    }
                }
            }
            installOpened(picture, content.calibrationX, content.calibrationY, roi, content.labels, content.native);
            m_pathName = path;
            for (const std::string& w : content.warnings) report(UiServices::MessageKind::Warning, w);
            // Classes name labels of the stored label image: without it they would name other cells.
            std::string classError;
            if (content.classes && content.labels && !RestoreClassItem(*content.classes, classError))
                m_ui->showStatus("The classes of the document were not restored: " + classError);
            return true;
        }
        // A compound file is no picture: its own reason is the one to give.
        return false;
    }
    if (TCompoundDocument::isCompoundFile(path)) {
        TCompoundDocument doc;
        if (doc.open(kModeRead, path)) {
            error = "a compound file without the analysis document's marker item (damaged, or another program's file)";
        } else {
            std::string why = doc.lastError();
            if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2); // the caller names the file
            error = "damaged document: " + why;
        }
        return false;
    }
    DecodeResult r = OpenImageFile(path, ImageChoice{});
    if (r.failure == DecodeFailure::NeedsPage || r.failure == DecodeFailure::NeedsChannel) {
        // A stack or a picture of several channels: the user says which page and channel to open.
        ImageLayout layout;
        if (probeImageFile(path, layout).ok()) {
            if (std::optional<ImageChoice> choice = m_ui->choosePageAndChannel(path, layout)) {
                r = OpenImageFile(path, *choice);
            } else {
                error = kOpenCancelled;
                return false;
            }
        }
    }
    if (!r.ok()) {
        error = r.failure == DecodeFailure::NeedsPage
                    ? "the file has " + r.error + ": choose one"
                    : (r.failure == DecodeFailure::NeedsChannel ? "the file has " + r.error + ": choose one" : r.error);
        return false;
    }
    return true;
}

std::vector<bool> CQuadrelDoc::keptLabelNumbers() const {
    std::vector<bool> keep(kMaxLabelNumber + 1, false);
    for (const TCellBaseFeature& r : *m_cells)
        if ((r.label >> 24) == 0xFF) keep[r.label & kMaxLabelNumber] = true;
    return keep;
}

std::vector<bool> CQuadrelDoc::workingLabelNumbers() const {
    std::vector<bool> keep(kMaxLabelNumber + 1, false);
    const TCellIdList working = WorkingCells();
    for (const TCellId& id : working.ids())
        if ((id.label >> 24) == 0xFF) keep[id.label & kMaxLabelNumber] = true;
    return keep;
}

BitmapPtr CQuadrelDoc::labelImageKeeping(const std::vector<bool>& keep) {
    BitmapPtr labels = GetImage(kSlotLabels);
    if (!labels) return nullptr;
    bool removed = false;
    for (int y = 0; y < labels->height() && !removed; ++y)
        for (int x = 0; x < labels->width(); ++x) {
            const uint32_t v = labels->row32(y)[x];
            if (v != 0 && !keep[v & kMaxLabelNumber]) {
                removed = true;
                break;
            }
        }
    if (!removed) return labels;
    BitmapPtr out = labels->clone();
    if (!out) return nullptr;
    for (int y = 0; y < out->height(); ++y) {
        uint32_t* row = out->row32(y);
        for (int x = 0; x < out->width(); ++x)
            if (row[x] != 0 && !keep[row[x] & kMaxLabelNumber]) row[x] = 0;
    }
    return out;
}

bool CQuadrelDoc::OnSaveDocument(const std::string& path, std::string& error) {
    BusyScope busy(*m_ui, "Saving " + path);
    DdmSave save;
    BitmapPtr image = GetImage(kSlotSource);
    BitmapPtr labels = GetImage(kSlotLabels);
    save.image = image.get();
    save.labels = labels.get();
    save.roi = m_roiRegion->region ? &*m_roiRegion->region : nullptr;
    save.calibrationX = *m_calibrationX;
    save.calibrationY = *m_calibrationY;
    save.native = m_nativePlane.get();
    save.newDocument = path != m_pathName || !isDdmDocument(path);
    const std::vector<uint8_t> classes = ClassItem();
    save.classes = &classes;
    if (!save.labels) {
        error = "there is no label image to save: threshold the image first";
        return false;
    }
    // The label image is saved as the analysis left it: the cells the cleaning removed are background, so
    // that any reader measures the cells of this analysis; the settings go along for readers that know them.
    // The writer drops the removed cells row by row, without a copy of the label image.
    const std::vector<bool> kept = keptLabelNumbers();
    save.keptLabels = &kept;
    // The saved settings are in pixels, as readers take them (a minimum area is turned into its pixels).
    save.settings = EffectiveCleaning().value_or(m_settings.cleaning);
    // Which page and channel of its file the picture is, for a picture that was one of several.
    if (m_origin.pages > 1 || (m_origin.channels > 1 && m_origin.channel >= 0))
        save.plane = DdmPlane{m_origin.page, m_origin.pages, m_origin.channel, m_origin.channels};
    const std::shared_ptr<const PreparedStrips> prepared = std::move(m_preparedImage);
    if (prepared && prepared->picture == image) save.preparedImage = prepared.get();
    return writeDdm(path, save, temporaryFolder(), error);
}

bool CQuadrelDoc::ExportImage(ExportKind kind, const std::string& path, std::string& error) {
    if (kind == ExportKind::LabelsInteger || (kind == ExportKind::Image && m_nativePlane))
        return exportNative(kind, path, error);
    BitmapPtr source = GetImage(kSlotSource);
    BitmapPtr bitmap;
    switch (kind) {
    case ExportKind::Image: bitmap = source; break;
    case ExportKind::Labels: bitmap = labelImageKeeping(workingLabelNumbers()); break;
    case ExportKind::LabelsInteger: break;
    case ExportKind::RegionMask:
        if (source) {
            bitmap = createGrey8(source->width(), source->height());
            if (bitmap && m_roiRegion->region) {
                const RowSpans spans = m_roiRegion->region->rowSpans(Rect{0, 0, source->width(), source->height()});
                for (const RowSpan& s : spans.spans())
                    for (int x = s.x0; x < s.x1; ++x) bitmap->row(s.y)[x] = 255;
            }
        }
        break;
    }
    if (!bitmap) {
        error = kind == ExportKind::Labels ? "there is no label image" : "there is no image";
        return false;
    }
    std::string routeError;
    std::string encoderError;
    const bool ok = saveImage(
        *bitmap, path,
        [&](const Bitmap& b, const std::string& p) { return writeDdmImage(p, b, temporaryFolder(), routeError); },
        encoderError);
    if (!ok) {
        if (!routeError.empty()) error = routeError;
        else if (!encoderError.empty()) error = encoderError;
        else if (!findEncoderForExtension(pathExtension(path)) && !std::filesystem::path(path).extension().empty())
            error = "no image format is known for the extension of " + path;
        else
            error = "cannot write " + path;
    }
    return ok;
}

bool CQuadrelDoc::OnFileSave() {
    if (!m_pathName.empty() && TCompoundDocument::isCompoundFile(m_pathName)) {
        std::string error;
        if (OnSaveDocument(m_pathName, error)) return true;
        report(UiServices::MessageKind::Error, error);
        return false;
    }
    return OnFileSaveAs();
}

bool CQuadrelDoc::OnFileSaveAs() {
    CProfile paths("Path");
    std::error_code ec;
    // The document goes beside its picture, wherever that was opened from (a relative path of the command
    // line included); the folder of the last file dialog only serves a document without a file.
    std::string dir;
    if (!m_pathName.empty()) {
        const std::filesystem::path folder = std::filesystem::absolute(m_pathName, ec).parent_path();
        if (!ec && std::filesystem::is_directory(folder, ec)) dir = folder.string();
    }
    if (dir.empty()) dir = paths.getString("InitialDir", "");
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
        const char* home = std::getenv("HOME");
        dir = home ? home : ".";
    }
    // The image's name as a document is proposed, so that saving needs no typing.
    const std::string proposed =
        m_pathName.empty() ? dir : (std::filesystem::path(dir) / std::filesystem::path(m_pathName).stem()).string() + ".ddm";
    std::optional<std::string> chosen = m_ui->chooseSaveFile("Save As", "Files (*.ddm)", proposed);
    if (!chosen) return false;
    std::string path = *chosen;
    if (std::filesystem::path(path).extension().empty()) path += ".ddm";
    std::string error;
    const bool saved = OnSaveDocument(path, error);
    if (saved)
        m_pathName = path;
    else
        report(UiServices::MessageKind::Error, "The document could not be saved: " + error);
    paths.writeString("InitialDir", std::filesystem::path(path).parent_path().string());
    return saved;
}

} // namespace quadrel
