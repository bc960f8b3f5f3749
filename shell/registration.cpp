// SPDX-License-Identifier: BSD-3-Clause
#include "shell/registration.h"

#include "shell/program_icon.h"

#include <QPixmap>

#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quadrel {

namespace fs = std::filesystem;

namespace {

const char* const kDesktopFile = "applications/quadrel.desktop";
const char* const kMimeFile = "mime/packages/quadrel-ddm.xml";
const char* const kServiceFile = "dbus-1/services/Quadrel.Document.service";
const char* const kIconFile = "icons/hicolor/256x256/apps/quadrel.png";

bool writeFile(const fs::path& path, const std::string& text, std::string& report) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Written beside and renamed over, so a half-written entry never shows up.
    const fs::path temp = path.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            report += "cannot write " + path.string() + "\n";
            return false;
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        report += "cannot write " + path.string() + ": " + ec.message() + "\n";
        return false;
    }
    report += "wrote " + path.string() + "\n";
    return true;
}

// Refreshes a desktop database when its tool is installed; without it the files still take effect at the
// next login.
void refresh(const char* tool, const fs::path& folder) {
    if (!QStandardPaths::findExecutable(tool).isEmpty())
        QProcess::execute(tool, {QString::fromStdString(folder.string())});
}

// A program path as one quoted argument of an Exec line: blanks stay inside the quotes, and the characters
// that keep a meaning there are escaped. D-Bus service files are split this way as they stand.
std::string quoteExec(const std::string& program) {
    std::string out = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The desktop entry's Exec value: the quoted argument, then the string escapes of the entry file applied to
// it (a backslash doubled once more) and "%" written "%%", as field codes start with it.
std::string desktopExec(const std::string& program) {
    std::string out;
    for (char c : quoteExec(program)) {
        if (c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

} // namespace

std::string dataHome() {
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d) return d;
    const char* home = std::getenv("HOME");
    return (fs::path(home ? home : ".") / ".local" / "share").string();
}

bool registerProgram(const std::string& program, std::string& report) {
    const fs::path base = dataHome();
    bool ok = true;
    ok &= writeFile(base / kDesktopFile,
                    "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Name=Quadrel\n"
                    "Comment=Count and measure cells in microscope images\n"
                    "Exec=" +
                        desktopExec(program) +
                        " %f\n"
                        "Icon=quadrel\n"
                        "Terminal=false\n"
                        "Categories=Science;Graphics;\n"
                        "MimeType=application/x-quadrel-document;\n",
                    report);
    ok &= writeFile(base / kMimeFile,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                    "  <mime-type type=\"application/x-quadrel-document\">\n"
                    "    <comment>Quadrel.Document</comment>\n"
                    "    <glob pattern=\"*.ddm\"/>\n"
                    "  </mime-type>\n"
                    "</mime-info>\n",
                    report);
    // D-Bus splits the line as a shell would: a path with a blank must be quoted like the desktop entry's.
    ok &= writeFile(base / kServiceFile,
                    "[D-BUS Service]\n"
                    "Name=Quadrel.Document\n"
                    "Exec=" +
                        quoteExec(program) + "\n",
                    report);
    {
        const fs::path icon = base / kIconFile;
        std::error_code ec;
        fs::create_directories(icon.parent_path(), ec);
        if (programIcon().pixmap(256, 256).save(QString::fromStdString(icon.string()), "PNG")) {
            report += "wrote " + icon.string() + "\n";
        } else {
            report += "cannot write " + icon.string() + "\n";
            ok = false;
        }
    }
    refresh("update-mime-database", base / "mime");
    refresh("update-desktop-database", base / "applications");
    return ok;
}

bool unregisterProgram(std::string& report) {
    const fs::path base = dataHome();
    bool ok = true;
    for (const char* f : {kDesktopFile, kMimeFile, kServiceFile, kIconFile}) {
        std::error_code ec;
        const fs::path p = base / f;
        if (fs::remove(p, ec))
            report += "removed " + p.string() + "\n";
        else if (ec) {
            report += "cannot remove " + p.string() + ": " + ec.message() + "\n";
            ok = false;
        }
    }
    refresh("update-mime-database", base / "mime");
    refresh("update-desktop-database", base / "applications");
    return ok;
}

} // namespace quadrel
