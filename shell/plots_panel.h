// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "document/view_updates.h"

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

class QComboBox;
class QPainter;

namespace quadrel {

class ActionRegistry;
class CQuadrelDoc;

// Bin edges for a histogram of `values`: the Freedman-Diaconis width (twice the interquartile range over
// the cube root of the count), or Sturges' count of bins when the quartiles coincide; 1 to 100 bins. The
// last bin holds its upper edge. Empty for no values.
std::vector<double> histogramEdges(std::vector<double> values);

// Tick values for an axis from `low` to `high`: multiples of 1, 2 or 5 times a power of ten, at most
// `maxTicks` of them, all inside the range (ends included when they fall on a tick). With `whole` the step
// is at least 1 (counts). One tick for an empty or reversed range.
std::vector<double> niceTicks(double low, double high, int maxTicks, bool whole = false);
// A tick value as its label: no more digits than the step between ticks needs ("0.3", not
// "0.30000000000000004"; "1e+06" only beyond what reads well).
QString tickLabel(double value, double step);

// What the plots panel shows: a histogram of one feature over the working cells, split by the active
// class each cell is worked on for, or a scatter of two features.
struct PlotData {
    enum class Kind { Histogram, Scatter } kind = Kind::Histogram;
    int featureX = 2, featureY = 1;
    std::vector<uint32_t> cells;          // the working cells, in working order
    std::vector<double> x, y;             // their values
    std::vector<int> group;               // the active class each cell is worked on for (index into groups)
    std::vector<QString> groups;          // the active classes (or "all cells")
    std::vector<double> edges;            // histogram bin edges
    std::vector<std::vector<int>> counts; // [bin][group]
    std::vector<int> binOf;               // the bin of each cell
    int binTotal(size_t bin) const;
};

// The "Plots" panel, drawn with plain Qt painting: a histogram of any feature (bins by rule, one colour
// per active class) or a scatter of two features. The selected cells are highlighted; dragging over bars
// or points selects those cells in the image and the grids, and a selection made elsewhere shows here.
class PlotsPanel : public QWidget, public CDocumentView {
    Q_OBJECT
public:
    PlotsPanel(CQuadrelDoc& doc, ActionRegistry& registry, QWidget* parent = nullptr);
    ~PlotsPanel() override;

    void onUpdate(CQuadrelDoc& doc, int hint, CDocumentView* sender) override;

    void setKind(PlotData::Kind kind);
    void setFeatures(int featureX, int featureY);
    const PlotData& data() const { return m_data; }
    // Selects the cells of bins first..last (histogram) or of the points inside a rectangle of values
    // (scatter), as a drag does.
    void selectBins(int first, int last);
    void selectValues(const QRectF& values);
    // Where bin `i` is drawn on the canvas, and the canvas (for drags in tests).
    QRectF barRect(int bin) const;
    QWidget* canvas() const { return m_canvas; }
    // Writes the plot as PNG, SVG or PDF, by the extension.
    bool exportPlot(const QString& path, QString& error);
    // Draws the plot into `area` of any painter (the canvas, an image, SVG, PDF).
    void paintPlot(QPainter& p, const QRectF& area) const;
    // Why there is nothing to plot, as the panel says it; empty when there are cells.
    const QString& emptyText() const { return m_emptyText; }
    // The title of the axis of a feature: its name and, when it has one, its unit ("Area (mm²)").
    QString axisTitle(int featureId) const;

private:
    friend class PlotCanvas;
    void rebuild();
    QRectF plotArea(const QRectF& area) const;
    void dragged(const QRectF& canvasRect);

    CQuadrelDoc& m_doc;
    QComboBox* m_kind;
    QComboBox* m_x;
    QComboBox* m_y;
    QWidget* m_canvas;
    PlotData m_data;
    std::vector<bool> m_selected; // per cell of m_data
    double m_xMin = 0, m_xMax = 1, m_yMin = 0, m_yMax = 1;
    QString m_emptyText;
};

} // namespace quadrel
