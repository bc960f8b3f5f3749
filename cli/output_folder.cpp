// SPDX-License-Identifier: BSD-3-Clause
// The tables of --output-dir: their folder, their names, and the record of what made each.
#include "cli/output_folder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace quadrel::cli {

namespace fs = std::filesystem;

void makeFolder(const std::string& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (fs::exists(fs::symlink_status(dir, ec)) && !fs::is_directory(dir, ec))
        throw std::runtime_error(dir + ": not a folder");
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) throw std::runtime_error(dir + ": cannot make the folder: " + ec.message());
}

// What makes a table of --output-dir what it is: the command, the columns, the format and the options that
// shape the values. One line of JSON.
std::string tableSettings(const Invocation& inv, const TableKind& kind, TableFormat format,
                          const TableWriter& writer) {
    JsonValue::Array columns;
    for (const std::string& c : writer.columns())
        columns.emplace_back(c);
    JsonValue::Object options = shapingOptions(inv);
    // The format and the header are named below with their defaults; --with-file shows in the columns.
    std::erase_if(options, [](const auto& o) { return o.first == "format" || o.first == "header" || o.first == "with-file"; });
    std::string text;
    JsonValue(JsonValue::Object{{"table", kind.rowsKey},
                                {"format", std::string(tableFormatExtension(format))},
                                {"header", inv.valueOr("header", "auto")},
                                {"columns", std::move(columns)},
                                {"options", std::move(options)}})
        .write(text);
    return text;
}

std::string outputName(const std::string& shown, TableFormat format) {
    const size_t slash = shown.find_last_of('/');
    return (slash == std::string::npos ? shown : shown.substr(slash + 1)) + tableFormatExtension(format);
}

TableRecord::TableRecord(const std::string& dir) : m_path((fs::path(dir) / ".quadrel-cli-tables").string()) {
    std::ifstream in(m_path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = all.substr(start, end - start);
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        if (tab + 1 == line.size())
            m_settings.erase(line.substr(0, tab));
        else
            m_settings[line.substr(0, tab)] = line.substr(tab + 1);
    }
}

std::optional<std::string> TableRecord::settingsOf(const std::string& name) const {
    const auto it = m_settings.find(name);
    if (it == m_settings.end()) return std::nullopt;
    return it->second;
}

void TableRecord::made(const std::string& name, const std::string& settings) {
    if (append(name, settings)) m_settings[name] = settings;
}

void TableRecord::forget(const std::string& name) {
    // Without a record the table is made again; when even that line cannot be written, the table must not
    // be replaced under a record that no longer holds.
    if (m_settings.count(name) && !append(name, ""))
        throw std::runtime_error(m_path + ": cannot write: " + std::strerror(errno));
    m_settings.erase(name);
}

bool TableRecord::append(const std::string& name, const std::string& settings) {
    // A name with a line break or a tab cannot be recorded: its table is made again each time.
    if (name.find_first_of("\n\t") != std::string::npos || settings.find('\n') != std::string::npos) return false;
    const std::string line = name + '\t' + settings + '\n';
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

} // namespace quadrel::cli
