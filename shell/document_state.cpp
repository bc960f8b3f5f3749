// SPDX-License-Identifier: BSD-3-Clause
#include "shell/document_state.h"

#include "core/image.h"
#include "document/quadrel_doc.h"

namespace quadrel {

namespace {

// owner_before compares control blocks, not pointees. It therefore still works after the objects
// are gone: two weak pointers count as the same when they share ownership, or when both are empty.
template <class T> bool sameObject(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

DocumentSnapshot DocumentSnapshot::of(CQuadrelDoc& doc) {
    DocumentSnapshot s;
    // A deep picture's slot 0 is its display mapping, made again by every new contrast: its samples are
    // what a save keeps.
    if (const NativePlanePtr plane = doc.GetNativePlane())
        s.m_plane = plane;
    else
        s.m_image = doc.GetImage(kSlotSource);
    // The label image and region are recorded whether the picture is deep or not. The calibration
    // is copied by value, since it is compared as numbers.
    s.m_labels = doc.GetImage(kSlotLabels);
    s.m_region = doc.GetROIRegion();
    s.m_calibrationX = doc.m_calibrationX->pixelsPerBaseUnit();
    s.m_calibrationY = doc.m_calibrationY->pixelsPerBaseUnit();
    // Classes are kept in the order GetClasses iterates them, because sameAs compares them pair by
    // pair in that order.
    for (const auto& [name, list] : *doc.GetClasses())
        s.m_classes.emplace_back(name, list);
    return s;
}

bool DocumentSnapshot::sameAs(const DocumentSnapshot& o) const {
    // Compares which objects are held, never their contents. A member replaced by an identical
    // copy therefore counts as a change.
    if (!sameObject(m_image, o.m_image) || !sameObject(m_plane, o.m_plane) || !sameObject(m_labels, o.m_labels) || !sameObject(m_region, o.m_region))
        return false;
    if (m_calibrationX != o.m_calibrationX || m_calibrationY != o.m_calibrationY) return false;
    // A class added or removed shows as a size difference. A renamed or replaced list shows in the
    // pairwise loop.
    if (m_classes.size() != o.m_classes.size()) return false;
    for (size_t i = 0; i < m_classes.size(); ++i)
        if (m_classes[i].first != o.m_classes[i].first || !sameObject(m_classes[i].second, o.m_classes[i].second))
            return false;
    return true;
}

} // namespace quadrel
