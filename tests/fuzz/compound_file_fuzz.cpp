// Whole compound files: the directory, sector chains and the items a document open reads.
#include "persistence/storage_document.h"

#include <cstdint>
#include <cstdio>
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
    return 0;
}
