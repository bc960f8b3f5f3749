// SPDX-License-Identifier: BSD-3-Clause
#include "dialogs/dialog_support.h"

#include "core/features.h"

#include <algorithm>
#include <cstdlib>

namespace quadrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPathSection = "Path";
constexpr const char* kInitialDirKey = "InitialDir";

char lowerAscii(char c) {
    // Only ASCII A to Z are folded. Any other byte, including the bytes of a multi-byte UTF-8
    // character, is compared as it is.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The result is -1, 0 or 1. Bytes are compared as unsigned after folding, and when one text is a
// prefix of the other, the shorter sorts first: "abc" against "ABCD" gives -1.
int compareIgnoringCase(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(lowerAscii(a[i]));
        const auto cb = static_cast<unsigned char>(lowerAscii(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Without HOME, or with an empty HOME, the fallback is the working folder "."; otherwise it is
// HOME/Documents if that is a directory, and HOME itself if it is not.
std::string documentsFolder() {
    std::error_code ec;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return ".";
    const fs::path documents = fs::path(home) / "Documents";
    // The error_code overload is used, so a failed status query counts as "not a directory"
    // instead of throwing.
    if (fs::is_directory(documents, ec)) return documents.string();
    return home;
}

} // namespace

std::string rememberedFolder(SettingsStore* settings) {
    const CProfile paths(kPathSection, settings);
    const std::string dir = paths.getString(kInitialDirKey, "");
    std::error_code ec;
    // A remembered folder that has since been removed falls back the same way as having none at
    // all.
    if (dir.empty() || !fs::is_directory(dir, ec)) return documentsFolder();
    return dir;
}

void rememberFolderOf(const fs::path& chosen, SettingsStore* settings) {
    CProfile paths(kPathSection, settings);
    // A bare file name has an empty parent, and that empty text is stored as it is;
    // rememberedFolder later rejects it.
    paths.writeString(kInitialDirKey, chosen.parent_path().string());
}

bool listTextLess(std::string_view a, std::string_view b) {
    const int c = compareIgnoringCase(a, b);
    // Case-ignored equal texts are ordered byte by byte. "Area" sorts before "area" because 'A' is
    // less than 'a'.
    return c != 0 ? c < 0 : a < b;
}

bool sameListText(std::string_view a, std::string_view b) {
    return compareIgnoringCase(a, b) == 0;
}

std::vector<NamedFeature> featuresInListOrder() {
    std::vector<NamedFeature> out;
    for (const auto& [id, name] : featureNames())
        out.push_back({name, id});
    // The order is total, so feature lists built from the same name table come out identical.
    std::sort(out.begin(), out.end(),
              [](const NamedFeature& a, const NamedFeature& b) { return listTextLess(a.name, b.name); });
    return out;
}

} // namespace quadrel
