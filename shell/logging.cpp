// SPDX-License-Identifier: BSD-3-Clause
#include "shell/logging.h"

#include "persistence/storage_document.h"

#include <cstdlib>
#include <filesystem>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

namespace quadrel {

std::string logFolder() {
    namespace fs = std::filesystem;
    fs::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        base = state;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = fs::path(home) / ".local" / "state";
    else
        base = fs::temp_directory_path();
    return (base / "Norvane" / "logs").string();
}

bool setupLogging(std::string& error) {
    const std::string folder = logFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        error = "cannot create the log folder " + folder + ": " + ec.message();
        return false;
    }
    try {
        auto logger = spdlog::rotating_logger_mt("quadrel", folder + "/quadrel.log", 5242880, 3, false);
        // Every record reaches the file as it is written, so that a crash leaves its reasons behind.
        logger->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        // What libgsf says about damaged documents goes into the log, not onto the terminal.
        libraryMessageSink() = [](int, const std::string& text) { spdlog::warn("{}", text); };
    } catch (const spdlog::spdlog_ex& e) {
        error = e.what();
        return false;
    }
    return true;
}

} // namespace quadrel
