// SPDX-License-Identifier: BSD-3-Clause
#include "shell/plots_panel.h"

#include "core/feature_catalog.h"
#include "core/features.h"
#include "core/statistics.h"
#include "document/quadrel_doc.h"
#include "commands/action_registry.h"
#include "shell/view_renderer.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfWriter>
#include <QSvgGenerator>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace quadrel {

// Non-finite values are dropped first; if all remaining values are equal, one bin of width 1 is
// centred on them, and no values at all give no edges.
std::vector<double> histogramEdges(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const double lo = values.front(), hi = values.back();
    if (!(hi > lo)) return {lo - 0.5, lo + 0.5};
    const size_t n = values.size();
    // Quantile by linear interpolation between sorted neighbours at position q·(n−1); with n = 5
    // and q = 0.25 the position is 1.0, so the result is values[1].
    auto quantile = [&](double q) {
        const double at = q * static_cast<double>(n - 1);
        const size_t i = static_cast<size_t>(at);
        const double f = at - static_cast<double>(i);
        return i + 1 < n ? values[i] * (1 - f) + values[i + 1] * f : values[i];
    };
    const double iqr = quantile(0.75) - quantile(0.25);
    int bins = 0;
    // Bin width is 2·IQR / cbrt(n): with n = 8, IQR = 4 and a range of 0 to 10 the width is 8 / 2
    // = 4, giving ceil(10 / 4) = 3 bins.
    if (iqr > 0) bins = static_cast<int>(std::ceil((hi - lo) / (2 * iqr / std::cbrt(static_cast<double>(n)))));
    // An IQR of 0, where most values are equal, falls back to ceil(log2 n) + 1 bins; with n = 8
    // that is 4.
    if (bins <= 0) bins = static_cast<int>(std::ceil(std::log2(static_cast<double>(n)))) + 1; // Sturges
    bins = std::clamp(bins, 1, 100);
    std::vector<double> edges(static_cast<size_t>(bins) + 1);
    for (int i = 0; i <= bins; ++i)
        edges[static_cast<size_t>(i)] = lo + (hi - lo) * i / bins;
    // The last edge is set to hi exactly so that rounding in the even spacing cannot leave the
    // largest value past the final edge.
    edges.back() = hi;
    return edges;
}

// The step is the first of 1, 2 or 5 times the power of ten below the rough step that reaches it:
// from 0 to 97 with 5 ticks the rough step is 24.25, so 10 and 20 fail, 50 is taken, and the ticks
// are 0 and 50; a rough step of 7 passes 5 and takes 10.
std::vector<double> niceTicks(double low, double high, int maxTicks, bool whole) {
    if (!std::isfinite(low) || !std::isfinite(high) || !(high > low) || maxTicks < 2) return {low};
    const double rough = (high - low) / (maxTicks - 1);
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double step = magnitude * 10;
    for (double m : {1.0, 2.0, 5.0})
        if (m * magnitude >= rough * (1 - 1e-9)) {
            step = m * magnitude;
            break;
        }
    // For counts the step is at least 1, so the axis never shows fractional ticks.
    if (whole) step = std::max(step, 1.0);
    // Ticks as whole multiples of the step, so that 0.1 + 0.2 never shows.
    const double first = std::ceil(low / step - 1e-9);
    const double last = std::floor(high / step + 1e-9);
    std::vector<double> ticks;
    // No more than maxTicks + 1 ticks are made, and a product of −0 becomes 0, so no label reads
    // "-0".
    for (double k = first; k <= last && ticks.size() < static_cast<size_t>(maxTicks) + 1; k += 1)
        ticks.push_back(k * step == 0 ? 0.0 : k * step);
    return ticks;
}

// Decimals follow the step: a step of 0.05 gives ceil(1.30) = 2 decimals ("0.15"), and a step of
// 50 is clamped to 0 decimals; magnitudes of at least 1e6 or below 1e-4 use four significant
// digits instead.
QString tickLabel(double value, double step) {
    if (value == 0) return QStringLiteral("0");
    const double a = std::abs(value);
    if (a >= 1e6 || a < 1e-4) return QString::number(value, 'g', 4);
    if (!(step > 0)) return QString::number(value, 'g', 6);
    const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 10);
    return QString::number(value, 'f', decimals);
}

// The bar height: counts[bin] holds one count per group, and this sums them.
int PlotData::binTotal(size_t bin) const {
    int total = 0;
    for (int c : counts[bin])
        total += c;
    return total;
}

// The canvas: paints the plot and turns drags into selections.
class PlotCanvas : public QWidget {
public:
    explicit PlotCanvas(PlotsPanel& panel) : QWidget(&panel), m_panel(panel) {
        setObjectName("PlotCanvas");
        setMinimumSize(200, 140);
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Base);
    }

protected:
    // The panel paints the plot; while a drag is under way, a dashed rectangle is drawn over it.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        m_panel.paintPlot(p, rect());
        if (m_dragging) {
            p.setPen(QPen(QColor(0, 0, 0, 160), 1, Qt::DashLine));
            p.setBrush(QColor(0, 114, 178, 40));
            p.drawRect(QRectF(m_from, m_to).normalized());
        }
    }
    // Only the left button starts a drag, and only its release ends one.
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton) return;
        m_dragging = true;
        m_from = m_to = e->position();
        update();
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!m_dragging) return;
        m_to = e->position();
        update();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (!m_dragging || e->button() != Qt::LeftButton) return;
        m_dragging = false;
        m_to = e->position();
        // The rectangle is normalized so that a drag in any direction gives a positive width and
        // height, still in widget pixels.
        m_panel.dragged(QRectF(m_from, m_to).normalized());
        update();
    }

private:
    PlotsPanel& m_panel;
    bool m_dragging = false;
    QPointF m_from, m_to;
};

// Each feature combo stores the feature id as item data; the defaults look up ids 2 and 16, and a
// missing id (findData gives -1) falls back to the first entry.
PlotsPanel::PlotsPanel(CQuadrelDoc& doc, ActionRegistry& registry, QWidget* parent) : QWidget(parent), m_doc(doc) {
    setObjectName("PlotsPanel");
    m_kind = new QComboBox(this);
    m_kind->setObjectName("PlotKind");
    m_kind->addItems({"Histogram", "Scatter"});
    m_x = new QComboBox(this);
    m_x->setObjectName("PlotFeatureX");
    m_y = new QComboBox(this);
    m_y->setObjectName("PlotFeatureY");
    for (const FeatureEntry& f : featureCatalogue()) {
        m_x->addItem(QString::fromStdString(f.name), f.id);
        m_y->addItem(QString::fromStdString(f.name), f.id);
    }
    m_x->setCurrentIndex(std::max(0, m_x->findData(2)));
    m_y->setCurrentIndex(std::max(0, m_y->findData(16)));
    auto* exportButton = new QToolButton(this);
    exportButton->setDefaultAction(registry.action(cmd::ExportPlot));
    auto* bar = new QHBoxLayout;
    bar->addWidget(m_kind);
    bar->addWidget(new QLabel("x", this));
    bar->addWidget(m_x, 1);
    bar->addWidget(new QLabel("y", this));
    bar->addWidget(m_y, 1);
    bar->addWidget(exportButton);
    m_canvas = new PlotCanvas(*this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(bar);
    layout->addWidget(m_canvas, 1);
    connect(m_kind, &QComboBox::currentIndexChanged, this, [this] { rebuild(); });
    connect(m_x, &QComboBox::currentIndexChanged, this, [this] { rebuild(); });
    connect(m_y, &QComboBox::currentIndexChanged, this, [this] { rebuild(); });
    // The panel registers as a view of the document here, and the destructor removes it again.
    m_doc.addView(this);
    rebuild();
}

PlotsPanel::~PlotsPanel() {
    m_doc.removeView(this);
}

// Feature, class and unit changes rebuild everything; a selection change only recomputes
// m_selected, which stays parallel to m_data.cells, and no selection marks no cell.
void PlotsPanel::onUpdate(CQuadrelDoc&, int hint, CDocumentView* sender) {
    if (hint == kHintFeatureValues || hint == kHintClasses || hint == kHintUnitChanged) {
        rebuild();
    } else if (hint == kHintSelection) {
        // A selection made in the image or a grid shows here.
        const auto sel = m_doc.GetSelection();
        m_selected.assign(m_data.cells.size(), false);
        for (size_t i = 0; i < m_data.cells.size(); ++i)
            m_selected[i] = sel && sel->contains(m_data.cells[i]);
        m_canvas->update();
    }
}

// Changing the combo emits currentIndexChanged, so a different kind leads to a rebuild through the
// connection made in the constructor.
void PlotsPanel::setKind(PlotData::Kind kind) {
    m_kind->setCurrentIndex(kind == PlotData::Kind::Scatter ? 1 : 0);
}

// An id missing from the catalogue selects the first entry, as in the constructor.
void PlotsPanel::setFeatures(int featureX, int featureY) {
    m_x->setCurrentIndex(std::max(0, m_x->findData(featureX)));
    m_y->setCurrentIndex(std::max(0, m_y->findData(featureY)));
}

void PlotsPanel::rebuild() {
    PlotData d;
    d.kind = m_kind->currentIndex() == 1 ? PlotData::Kind::Scatter : PlotData::Kind::Histogram;
    d.featureX = m_x->currentData().toInt();
    d.featureY = m_y->currentData().toInt();
    // The y feature only matters for a scatter plot, so its combo is disabled for a histogram.
    m_y->setEnabled(d.kind == PlotData::Kind::Scatter);

    // Each working cell counts once, for the first active class that holds it (the working order).
    const auto active = m_doc.GetActiveClasses();
    // emplace keeps the first insertion, so a cell in two active classes belongs to the earlier
    // one; a cell in no active class, or any cell when no class is active, falls into group 0, and
    // an active class that FindClass cannot find still gets a group with no cells.
    std::unordered_map<uint32_t, int> groupOf;
    if (active && !active->empty()) {
        for (const std::string& name : *active) {
            const auto c = m_doc.FindClass(name);
            const int g = static_cast<int>(d.groups.size());
            d.groups.push_back(QString::fromStdString(name));
            if (c)
                for (const TCellId& id : c->ids())
                    groupOf.emplace(id.label, g);
        }
    } else {
        d.groups.push_back("all cells");
    }
    const auto cellsTable = m_doc.GetCells();
    std::vector<const TCellBaseFeature*> records;
    const TCellIdList working = m_doc.WorkingCells();
    // Only working cells that have a record in the cells table are kept, so records, d.cells and
    // d.group stay parallel index by index.
    for (const TCellId& id : working.ids())
        if (const TCellBaseFeature* r = cellsTable->find(id.label)) {
            records.push_back(r);
            d.cells.push_back(id.label);
            auto it = groupOf.find(id.label);
            d.group.push_back(it == groupOf.end() ? 0 : it->second);
        }
    // Any feature, measured here for the working cells with the document's calibration.
    TSetOfFeatures features{TFeature(d.featureX), TFeature(d.featureY)};
    const FeatureValueTable values = computeFeatureValues(features, records, m_doc.CalibrationScale());
    // A feature with no column, or a null one, plots as zeros for every cell rather than leaving x
    // or y shorter than the cells.
    auto column = [&](int id) {
        auto it = values.find(TFeature(id));
        return it != values.end() && it->second ? *it->second : std::vector<double>(records.size(), 0.0);
    };
    d.x = column(d.featureX);
    d.y = column(d.featureY);
    // The edges come from the x values even for a scatter plot, so binOf is always filled for
    // selection.
    d.edges = histogramEdges(d.x);
    if (!d.edges.empty()) {
        const size_t bins = d.edges.size() - 1;
        d.counts.assign(bins, std::vector<int>(d.groups.size(), 0));
        d.binOf.assign(d.cells.size(), -1);
        for (size_t i = 0; i < d.cells.size(); ++i) {
            const double v = d.x[i];
            if (!std::isfinite(v)) continue;
            // upper_bound finds the first edge above v, so one less is v's bin; the largest value
            // equals the last edge and would be one past the end (edges 0, 3.3, 6.7, 10 and v = 10
            // give 4 − 1 = 3), so it is clamped into the last bin, 2.
            size_t b = static_cast<size_t>(std::upper_bound(d.edges.begin(), d.edges.end(), v) - d.edges.begin());
            b = b == 0 ? 0 : std::min(b - 1, bins - 1);
            d.binOf[i] = static_cast<int>(b);
            ++d.counts[b][static_cast<size_t>(d.group[i])];
        }
    }
    // Nothing to plot: say why, and what helps.
    if (!d.cells.empty()) {
        m_emptyText.clear();
    } else if (!m_doc.hasImage(kSlotSource)) {
        m_emptyText = "No cells to plot: open an image.";
    } else if (!m_doc.hasImage(kSlotLabels) || cellsTable->size() == 0) {
        m_emptyText = "No cells to plot: threshold the image first.";
    } else {
        QStringList names;
        for (const QString& g : d.groups)
            names << g;
        m_emptyText = names.size() == 1
                          ? QString("The active class %1 holds no cells: choose another class in the Class View.")
                                .arg(names.front())
                          : QString("The active classes %1 hold no cells: choose another class in the Class View.")
                                .arg(names.join(", "));
    }
    m_data = std::move(d);
    // Finite values only; with none the range is 0 to 1, and a single value v gives v to v + 1, so
    // the coordinate mapping never divides by zero.
    auto range = [](const std::vector<double>& v, double& lo, double& hi) {
        lo = 0;
        hi = 1;
        bool any = false;
        for (double x : v)
            if (std::isfinite(x)) {
                lo = any ? std::min(lo, x) : x;
                hi = any ? std::max(hi, x) : x;
                any = true;
            }
        if (!(hi > lo)) hi = lo + 1;
    };
    range(m_data.x, m_xMin, m_xMax);
    range(m_data.y, m_yMin, m_yMax);
    // A histogram uses the outer edges as its x range, so the bars fill the plot area exactly.
    if (m_data.kind == PlotData::Kind::Histogram && !m_data.edges.empty()) {
        m_xMin = m_data.edges.front();
        m_xMax = m_data.edges.back();
    }
    // Recomputes m_selected against the new cell list and repaints.
    onUpdate(m_doc, kHintSelection, nullptr);
}

// Margins in pixels: 64 on the left, 12 on top, 16 on the right, 36 below.
QRectF PlotsPanel::plotArea(const QRectF& area) const {
    // Room on the left for the tick labels and the rotated title of the y axis, below for those of x.
    return area.adjusted(64, 12, -16, -36);
}

QString PlotsPanel::axisTitle(int featureId) const {
    const QString name = QString::fromStdString(featureName(TFeature(featureId)));
    const std::string unit = m_doc.FeatureUnit(TFeature(featureId));
    return unit.empty() ? name : QString("%1 (%2)").arg(name, QString::fromStdString(unit));
}

// Uses the same scale as paintPlot, with the tallest bin total (at least 1) reaching the top; a
// bin outside the range gives an empty rectangle.
QRectF PlotsPanel::barRect(int bin) const {
    const QRectF a = plotArea(m_canvas->rect());
    if (m_data.edges.size() < 2 || bin < 0 || bin >= static_cast<int>(m_data.edges.size()) - 1) return {};
    int top = 1;
    for (size_t b = 0; b + 1 < m_data.edges.size(); ++b)
        top = std::max(top, m_data.binTotal(b));
    const double w = a.width() / (m_data.edges.size() - 1);
    const double h = a.height() * m_data.binTotal(static_cast<size_t>(bin)) / top;
    return QRectF(a.left() + bin * w, a.bottom() - h, w, h);
}

// Painting goes through the given painter and area only, so the canvas and exportPlot share it;
// save and restore keep the caller's painter state.
void PlotsPanel::paintPlot(QPainter& p, const QRectF& area) const {
    p.save();
    p.fillRect(area, Qt::white);
    const QRectF a = plotArea(area);
    p.setPen(Qt::black);
    QFont font = p.font();
    font.setPixelSize(11);
    p.setFont(font);
    if (m_data.cells.empty()) {
        p.drawText(area.adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, m_emptyText);
        p.restore();
        return;
    }
    const auto& palette = cellPalette();
    const QColor grid(0xE0, 0xE0, 0xE0);
    const double labelWidth = a.left() - area.left() - 20; // the y title takes the leftmost 20 pixels
    // An axis: light grid lines, tick marks and labels at nice values.
    auto xAxis = [&](double lo, double hi) {
        // About one x tick per 70 pixels and one y tick per 30 pixels, with at least 2 on each
        // axis.
        const int most = std::max(2, static_cast<int>(a.width() / 70));
        const std::vector<double> ticks = niceTicks(lo, hi, most);
        const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 0;
        for (double t : ticks) {
            const double x = a.left() + (t - lo) / (hi - lo) * a.width();
            p.setPen(grid);
            p.drawLine(QPointF(x, a.top()), QPointF(x, a.bottom()));
            p.setPen(Qt::black);
            p.drawLine(QPointF(x, a.bottom()), QPointF(x, a.bottom() + 4));
            // A label at an end stays inside the plot's area, flush with its edge.
            QRectF box(x - 40, a.bottom() + 4, 80, 14);
            Qt::Alignment align = Qt::AlignHCenter;
            // An end label that would cross the area's edge is moved inside it and aligned to that
            // edge.
            if (box.right() > area.right()) {
                box.moveRight(area.right() - 1);
                align = Qt::AlignRight;
            } else if (box.left() < area.left()) {
                box.moveLeft(area.left() + 1);
                align = Qt::AlignLeft;
            }
            p.drawText(box, align | Qt::AlignTop, tickLabel(t, step));
        }
    };
    auto yAxis = [&](double lo, double hi, bool whole) {
        const int most = std::max(2, static_cast<int>(a.height() / 30));
        const std::vector<double> ticks = niceTicks(lo, hi, most, whole);
        const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1;
        for (double t : ticks) {
            const double y = a.bottom() - (t - lo) / (hi - lo) * a.height();
            p.setPen(grid);
            p.drawLine(QPointF(a.left(), y), QPointF(a.right(), y));
            p.setPen(Qt::black);
            p.drawLine(QPointF(a.left() - 4, y), QPointF(a.left(), y));
            p.drawText(QRectF(a.left() - 6 - labelWidth, y - 7, labelWidth, 14), Qt::AlignRight | Qt::AlignVCenter,
                       tickLabel(t, step));
        }
    };
    auto yTitle = [&](const QString& title) {
        p.save();
        p.translate(area.left() + 9, a.center().y());
        p.rotate(-90);
        p.drawText(QRectF(-a.height() / 2, -8, a.height(), 16), Qt::AlignCenter, title);
        p.restore();
    };
    // A histogram's y axis runs from 0 to the tallest bin in whole counts.
    if (m_data.kind == PlotData::Kind::Histogram) {
        const size_t bins = m_data.edges.size() - 1;
        int top = 1;
        for (size_t b = 0; b < bins; ++b)
            top = std::max(top, m_data.binTotal(b));
        yAxis(0, top, true);
        xAxis(m_xMin, m_xMax);
        const double w = a.width() / bins;
        // Counts the selected cells per bin; cells with bin -1, whose x is not finite, are left
        // out.
        std::vector<int> selectedIn(bins, 0);
        for (size_t i = 0; i < m_data.cells.size(); ++i)
            if (i < m_selected.size() && m_selected[i] && m_data.binOf[i] >= 0)
                ++selectedIn[static_cast<size_t>(m_data.binOf[i])];
        for (size_t b = 0; b < bins; ++b) {
            // One stack per bin: a segment per active class in its colour.
            double y = a.bottom();
            for (size_t g = 0; g < m_data.groups.size(); ++g) {
                const double h = a.height() * m_data.counts[b][g] / top;
                if (h <= 0) continue;
                p.fillRect(QRectF(a.left() + b * w + 1, y - h, w - 2, h), palette[g % palette.size()]);
                y -= h;
            }
            if (selectedIn[b] > 0) {
                // The selected cells of the bin: a dark band from the bottom, as tall as their count.
                const double h = a.height() * selectedIn[b] / top;
                p.fillRect(QRectF(a.left() + b * w + 1, a.bottom() - h, w - 2, h), QBrush(Qt::black, Qt::BDiagPattern));
                p.setPen(QPen(Qt::black, 1.5));
                p.drawRect(QRectF(a.left() + b * w + 1, a.bottom() - h, w - 2, h));
            }
        }
        p.setPen(Qt::black);
        yTitle("Cells");
    } else {
        yAxis(m_yMin, m_yMax, false);
        xAxis(m_xMin, m_xMax);
        auto toX = [&](double v) { return a.left() + (v - m_xMin) / (m_xMax - m_xMin) * a.width(); };
        auto toY = [&](double v) { return a.bottom() - (v - m_yMin) / (m_yMax - m_yMin) * a.height(); };
        p.setRenderHint(QPainter::Antialiasing);
        // Two passes draw the unselected points first and the selected ones over them, larger and
        // outlined.
        for (int pass = 0; pass < 2; ++pass)
            for (size_t i = 0; i < m_data.cells.size(); ++i) {
                const bool sel = i < m_selected.size() && m_selected[i];
                if (sel != (pass == 1) || !std::isfinite(m_data.x[i]) || !std::isfinite(m_data.y[i])) continue;
                const QPointF c(toX(m_data.x[i]), toY(m_data.y[i]));
                p.setPen(sel ? QPen(Qt::black, 1.5) : Qt::NoPen);
                p.setBrush(palette[static_cast<size_t>(m_data.group[i]) % palette.size()]);
                p.drawEllipse(c, sel ? 4.5 : 3.0, sel ? 4.5 : 3.0);
            }
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::black);
        yTitle(axisTitle(m_data.featureY));
    }
    p.setPen(Qt::black);
    p.drawLine(a.bottomLeft(), a.bottomRight());
    p.drawLine(a.bottomLeft(), a.topLeft());
    p.drawText(QRectF(a.left(), a.bottom() + 19, a.width(), 14), Qt::AlignCenter, axisTitle(m_data.featureX));
    // The legend: the active classes in their colours.
    double x = a.left() + 8;
    // The legend is drawn only when there is more than one group.
    for (size_t g = 0; g < m_data.groups.size() && m_data.groups.size() > 1; ++g) {
        p.fillRect(QRectF(x, a.top() + 2, 10, 10), palette[g % palette.size()]);
        p.drawText(QPointF(x + 14, a.top() + 11), m_data.groups[g]);
        x += 24 + p.fontMetrics().horizontalAdvance(m_data.groups[g]);
    }
    p.restore();
}

// first and last are bar indices clamped to at least 0 by dragged(), so cells with bin -1 are
// never selected; the document is passed no sending view.
void PlotsPanel::selectBins(int first, int last) {
    TCellIdList list("");
    for (size_t i = 0; i < m_data.cells.size(); ++i)
        if (m_data.binOf[i] >= first && m_data.binOf[i] <= last) list.add(m_data.cells[i]);
    m_doc.SetSelection(list, nullptr);
}

// v holds data values with top as the smaller y; a NaN value fails every comparison, so its cell
// is never selected.
void PlotsPanel::selectValues(const QRectF& v) {
    TCellIdList list("");
    for (size_t i = 0; i < m_data.cells.size(); ++i)
        if (m_data.x[i] >= v.left() && m_data.x[i] <= v.right() && m_data.y[i] >= v.top() && m_data.y[i] <= v.bottom())
            list.add(m_data.cells[i]);
    m_doc.SetSelection(list, nullptr);
}

// The drag rectangle arrives in canvas pixels and is turned into bars or data values for the
// plot's current kind.
void PlotsPanel::dragged(const QRectF& r) {
    const QRectF a = plotArea(m_canvas->rect());
    if (m_data.cells.empty() || a.width() <= 0 || a.height() <= 0) return;
    if (m_data.kind == PlotData::Kind::Histogram) {
        // Every bar the drag touches, by x.
        const int bins = static_cast<int>(m_data.edges.size()) - 1;
        const double w = a.width() / bins;
        // A drag touches every bar between its left and right edge: with a width of 300 and 10
        // bins each bar is 30 pixels, so a drag from 45 to 100 pixels past the left edge selects
        // bars 1 to 3.
        const int first = std::clamp(static_cast<int>(std::floor((r.left() - a.left()) / w)), 0, bins - 1);
        const int last = std::clamp(static_cast<int>(std::floor((r.right() - a.left()) / w)), 0, bins - 1);
        // A drag wholly left or right of the plot area selects nothing, although the clamps above
        // would have pulled it onto an end bar.
        if (r.right() < a.left() || r.left() > a.right()) return;
        selectBins(first, last);
    } else {
        // Pixel y grows downward, so the rectangle's top pixel maps to the larger value y1 and its
        // bottom to y0.
        const double x0 = m_xMin + (r.left() - a.left()) / a.width() * (m_xMax - m_xMin);
        const double x1 = m_xMin + (r.right() - a.left()) / a.width() * (m_xMax - m_xMin);
        const double y1 = m_yMin + (a.bottom() - r.top()) / a.height() * (m_yMax - m_yMin);
        const double y0 = m_yMin + (a.bottom() - r.bottom()) / a.height() * (m_yMax - m_yMin);
        selectValues(QRectF(QPointF(x0, y0), QPointF(x1, y1)));
    }
}

// The plot is drawn at least 480 by 320 pixels; an "svg" or "pdf" suffix picks that format, and
// any other suffix is written as PNG.
bool PlotsPanel::exportPlot(const QString& path, QString& error) {
    const QSize size = m_canvas->size().expandedTo(QSize(480, 320));
    const QString suffix = QFileInfo(path).suffix().toLower();
    QPainter p;
    if (suffix == "svg") {
        QSvgGenerator svg;
        svg.setFileName(path);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle("Quadrel plot");
        if (!p.begin(&svg)) {
            error = "cannot write " + path;
            return false;
        }
        paintPlot(p, QRectF(QPointF(0, 0), size));
        p.end();
        return true;
    }
    if (suffix == "pdf") {
        QPdfWriter pdf(path);
        pdf.setResolution(96);
        pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
        // At 96 dots per inch each pixel is 72/96 point, so a 480-pixel-wide plot gets a page 360
        // points wide and fills it with no margin.
        pdf.setPageSize(QPageSize(QSizeF(size.width() * 72.0 / 96, size.height() * 72.0 / 96), QPageSize::Point));
        if (!p.begin(&pdf)) {
            error = "cannot write " + path;
            return false;
        }
        paintPlot(p, QRectF(QPointF(0, 0), size));
        p.end();
        return true;
    }
    // The image is not cleared first because paintPlot fills its whole area with white.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    p.begin(&image);
    paintPlot(p, QRectF(QPointF(0, 0), size));
    p.end();
    if (!image.save(path, "PNG")) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace quadrel
