// SPDX-License-Identifier: BSD-3-Clause
#include "shell/qt_fixture.h"

#include "document/profile.h"
#include "resources/sample_image.h"

#include <QFile>

namespace quadrel::test {

// Scripted paths are used front first, one per call, and an empty queue acts as a cancelled
// chooser. The filter is recorded before that check, so it is kept even when nothing is returned.
std::optional<std::string> FakeUi::chooseOpenFile(const std::string&, const std::string& filter, const std::string&) {
    lastOpenFilter = filter;
    if (openPaths.empty()) return std::nullopt;
    std::string p = openPaths.front();
    openPaths.pop_front();
    return p;
}

std::optional<std::string> FakeUi::chooseSaveFile(const std::string&, const std::string& filter,
                                                  const std::string& initialPath) {
    // Works like the open chooser, but also keeps the initial path the program proposed, so a test
    // can check the suggested file name.
    lastSaveFilter = filter;
    lastSaveProposal = initialPath;
    if (savePaths.empty()) return std::nullopt;
    std::string p = savePaths.front();
    savePaths.pop_front();
    return p;
}

Sandbox::Sandbox() {
    // The settings file and the XDG config, data and state variables all point inside the
    // temporary folder, so code that reads them writes there.
    SettingsStore::setDefaultPath(path("config/Norvane/Quadrel.conf").toStdString());
    qputenv("XDG_CONFIG_HOME", path("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", path("data").toLocal8Bit());
    qputenv("XDG_STATE_HOME", path("state").toLocal8Bit());
}

QString Sandbox::samplePicture() const {
    const QString p = path("sample.png");
    QFile f(p);
    // The picture is written only when the file is absent, so later calls reuse the first copy. If
    // the file cannot be opened, the path is still returned and opening it later fails.
    if (!f.exists() && f.open(QIODevice::WriteOnly)) {
        const auto bytes = sampleImagePng();
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    }
    return p;
}

} // namespace quadrel::test
