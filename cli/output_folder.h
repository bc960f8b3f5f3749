// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "cli/tables.h"

#include <map>
#include <optional>
#include <string>

namespace quadrel::cli {

// --output-dir makes its folder, with the folders above it, as mkdir -p does; throws with the reason.
void makeFolder(const std::string& dir);

// The name of an input's table in --output-dir: its file name with the format's extension.
std::string outputName(const std::string& shown, TableFormat format);

// The record of an --output-dir folder: which settings made each of its tables, so that --skip-done
// skips only a table this very run would have written. A hidden file of lines "NAME<TAB>SETTINGS", only
// ever appended to (one write per line; the last line of a name holds, a line cut by a kill is ignored).
// A table is recorded after it is in place, and an older record of other settings is withdrawn before it
// is replaced, so a kill in between leaves a table without record, which is made again.
class TableRecord {
public:
    explicit TableRecord(const std::string& dir);
    std::optional<std::string> settingsOf(const std::string& name) const;
    // Records a table once it is in place; a record that cannot be written leaves the table to be made again.
    void made(const std::string& name, const std::string& settings);
    // Withdraws the record of a table about to be replaced; throws when even that cannot be written.
    void forget(const std::string& name);

private:
    bool append(const std::string& name, const std::string& settings);

    std::string m_path;
    std::map<std::string, std::string> m_settings;
};

} // namespace quadrel::cli
