// SPDX-License-Identifier: BSD-3-Clause
#include "document/profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quadrel {

namespace fs = std::filesystem;

namespace {

// Values are kept on one line: backslash, newline and carriage return are escaped.
std::string escape(const std::string& v) {
    std::string out;
    for (char c : v) {
        // The backslash itself is doubled, so unescape can tell an escaped newline from a real
        // backslash followed by n. A real newline in "a", newline, "b" becomes a, backslash, n, b,
        // while a literal backslash-n becomes backslash, backslash, n.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string unescape(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        // A backslash takes the next character: n and r give newline and carriage return, and any
        // other character, a second backslash included, stands for itself. A backslash that ends
        // the value has no partner and is kept as it is.
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char n = v[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

std::string trim(const std::string& s) {
    // Spaces, tabs and carriage returns are cut from both ends, so lines with CRLF endings parse
    // like the others; an all-blank line gives an empty string.
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string& overridePath() {
    // A function-local static, so the override exists before instance() first runs; empty means no
    // override.
    static std::string p;
    return p;
}

} // namespace

std::string SettingsStore::defaultPath() {
    // An override wins. Otherwise the base is XDG_CONFIG_HOME when it is set and not empty, else
    // HOME/.config, else ./.config when HOME is unset or empty.
    if (!overridePath().empty()) return overridePath();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".config";
    }
    return (base / "Norvane" / "Quadrel.conf").string();
}

SettingsStore& SettingsStore::instance() {
    // Built once, on the first call, from the path defaultPath gives at that moment; a later
    // change of file goes through setDefaultPath.
    static SettingsStore store(defaultPath());
    return store;
}

void SettingsStore::setDefaultPath(const std::string& path) {
    // The override is recorded first, so if this call is the first to reach instance(), the store
    // is built at the new path; the reload below then reads that same file again.
    overridePath() = path;
    SettingsStore& s = instance();
    std::lock_guard<std::mutex> lock(s.m_mutex);
    s.m_path = path;
    // load only adds keys, so without this clear the values of the old file that the new file
    // lacks would survive.
    s.m_sections.clear();
    s.load();
}

SettingsStore::SettingsStore(std::string path) : m_path(std::move(path)) { load(); }

void SettingsStore::load() {
    std::ifstream in(m_path);
    if (!in) return; // a first start has no settings yet
    std::string line, section;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        // Blank lines and lines whose first non-blank character is ';' or '#' are skipped as
        // comments.
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        // A bracketed line opens a section; keys read before any header go into the section with
        // the empty name.
        if (t.front() == '[' && t.back() == ']') {
            section = t.substr(1, t.size() - 2);
            continue;
        }
        // The split is at the first '=' of the untrimmed line, so a value may itself contain '='.
        // The key is trimmed but the value keeps its spaces: "  size = 5 " gives key "size" and
        // value " 5 ". A key read twice keeps its later value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        m_sections[section][trim(line.substr(0, eq))] = unescape(line.substr(eq + 1));
    }
}

// Takes no lock of its own; set and remove call it with m_mutex already held.
bool SettingsStore::save() {
    std::error_code ec;
    const fs::path target(m_path);
    // A folder that cannot be created is not reported here; it shows up as the temporary file
    // failing to open.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // Written beside the target, then renamed over it, so a reader finds either the whole old file
    // or the whole new one.
    const std::string tmp = m_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) {
            m_lastError = "cannot write " + tmp + ": " + std::strerror(errno);
            return false;
        }
        // Sections and keys are written in the maps' sorted order, not the order they were read
        // in, and comment lines of the old file are not kept.
        for (const auto& [section, keys] : m_sections) {
            out << '[' << section << "]\n";
            for (const auto& [k, v] : keys) out << k << '=' << escape(v) << '\n';
            out << '\n';
        }
        // The flush makes a buffered write error show on the stream before the check; the stream
        // then closes at the end of this block, before the rename.
        out.flush();
        if (!out) {
            m_lastError = "cannot write " + tmp;
            fs::remove(tmp, ec);
            return false;
        }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        m_lastError = "cannot replace " + m_path + ": " + ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    m_lastError.clear();
    return true;
}

std::optional<std::string> SettingsStore::get(const std::string& section, const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto s = m_sections.find(section);
    if (s == m_sections.end()) return std::nullopt;
    auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

bool SettingsStore::set(const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sections[section][key] = value;
    return save();
}

bool SettingsStore::remove(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto s = m_sections.find(section);
    // Removing a key that is absent, or from a missing section, writes nothing and reports
    // success. A section emptied here is kept and saved as a bare header.
    if (s == m_sections.end() || s->second.erase(key) == 0) return true;
    return save();
}

// A null store means the process-wide instance, looked up on each access rather than kept.
CProfile::CProfile(std::string section, SettingsStore* store) : m_section(std::move(section)), m_store(store) {}

int CProfile::getInt(const std::string& key, int defaultValue) const {
    const auto v = store().get(m_section, key);
    if (!v) return defaultValue;
    // Like the platform's profile reader: leading digits count, anything else reads as 0.
    return static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
}

double CProfile::getDouble(const std::string& key, double defaultValue) const {
    char def[64];
    // The default goes through the same "%f" text a stored value has, so both are parsed alike.
    // "%f" keeps six decimals, so a default of 1e-7 reads back as 0; text that is not a number
    // also reads as 0.
    std::snprintf(def, sizeof def, "%f", defaultValue);
    const std::string text = getString(key, def);
    return std::strtod(text.c_str(), nullptr);
}

std::string CProfile::getString(const std::string& key, const std::string& defaultValue) const {
    return store().get(m_section, key).value_or(defaultValue);
}

bool CProfile::writeInt(const std::string& key, int value) { return store().set(m_section, key, std::to_string(value)); }

bool CProfile::writeDouble(const std::string& key, double value) {
    char buf[64];
    // Six decimal places are written, so 0.0000004 is saved as 0.000000 and reads back as 0.
    std::snprintf(buf, sizeof buf, "%f", value);
    return store().set(m_section, key, buf);
}

bool CProfile::writeString(const std::string& key, const std::string& value) {
    return store().set(m_section, key, value);
}

} // namespace quadrel
