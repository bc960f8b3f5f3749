// SPDX-License-Identifier: BSD-3-Clause
#include "persistence/class_item.h"

#include "persistence/object_stream.h"

#include <exception>

namespace quadrel {

// Writes the set first, then the count of names, then each name; readClassItem reads them back in
// this order.
std::vector<uint8_t> writeClassItem(const TSetOfCellIdList& classes, const std::vector<std::string>& active) {
    MemoryBuffer buffer;
    opstream os(&buffer);
    os.putObject(classes);
    os.put32(static_cast<uint32_t>(active.size()));
    for (const std::string& name : active)
        os.putText(name);
    return buffer.take();
}

bool readClassItem(const std::vector<uint8_t>& bytes, TSetOfCellIdList& classes, std::vector<std::string>& active,
                   std::string& error) {
    // Both outputs are cleared first and are filled from the locals only after every read has
    // passed, so on any failure they stay empty.
    classes.clear();
    active.clear();
    TSetOfCellIdList read;
    std::vector<std::string> names;
    try {
        MemoryBuffer buffer(bytes);
        ipstream is(&buffer);
        is.getObject(read);
        // The count is read only while the stream is still good after the set; otherwise it is 0
        // and no names are read.
        const uint32_t count = is.isGood() ? is.get32() : 0;
        // Each name takes at least its 4-byte length.
        if (is.isGood() && is.checkCount(count, 4))
            for (uint32_t i = 0; i < count && is.isGood(); ++i)
                names.push_back(is.getText());
        if (!is.isGood()) {
            error = "the classes item is damaged";
            return false;
        }
    } catch (const std::exception& e) {
        // Exceptions from the buffer or the stream give the same failure as a stream that went
        // bad, with the exception's text added.
        error = std::string("the classes item is damaged: ") + e.what();
        return false;
    }
    classes = std::move(read);
    active = std::move(names);
    return true;
}

} // namespace quadrel
