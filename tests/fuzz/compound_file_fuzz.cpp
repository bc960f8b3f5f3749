// SPDX-License-Identifier: BSD-3-Clause
// Whole compound files: the directory, sector chains and the items a document open reads, then the open of
// an analysis document itself (its checksums, pictures and region).
#include "document/ddm_layout.h"
#include "persistence/storage_document.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quadrel;
    // An anonymous file, opened through its /proc name: no fixed path in a shared folder, nothing left
    // behind when the run ends.
    static const int fd = memfd_create("quadrel-fuzz-compound", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    TCompoundDocument doc;
    if (doc.open(kModeRead, path)) {
        for (const auto& [name, item] : doc.rootStorage().table()) {
            (void)doc.readItem(name);
            if (name.find('\\') == std::string::npos) (void)doc.exists(name);
        }
        (void)doc.readItem("__TAG__");
        (void)doc.readItem("__ROI__");
    }
    doc.close();
    // The items a document open extracts go to a folder of this process, removed when it ends.
    static const struct Folder {
        std::string path;
        Folder() {
            char name[] = "/tmp/quadrel-fuzz-ddm-XXXXXX";
            if (mkdtemp(name)) path = name;
        }
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    } folder;
    if (!folder.path.empty()) {
        DdmContent content;
        std::string error;
        (void)readDdm(path, folder.path, content, error);
    }
    return 0;
}
