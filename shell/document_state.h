// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quadrel {

class Bitmap;
class NativePlane;
class CQuadrelDoc;
class TCellIdList;
struct CRegionObject;

// What a saved document holds, taken at one moment: the image, the label image, the region, the
// calibration and the classes. The document replaces these members instead of editing them, so comparing
// which objects are held tells whether anything changed since the snapshot. Objects are watched through
// weak pointers: a snapshot keeps no image alive, and an address cannot be reused while it watches it.
class DocumentSnapshot {
public:
    DocumentSnapshot() = default;
    static DocumentSnapshot of(CQuadrelDoc& doc);
    bool sameAs(const DocumentSnapshot& other) const;

private:
    std::weak_ptr<Bitmap> m_image, m_labels;
    std::weak_ptr<NativePlane> m_plane;
    std::weak_ptr<const CRegionObject> m_region;
    double m_calibrationX = 0, m_calibrationY = 0;
    std::vector<std::pair<std::string, std::weak_ptr<TCellIdList>>> m_classes;
};

} // namespace quadrel
