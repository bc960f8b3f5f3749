// SPDX-License-Identifier: BSD-3-Clause
#include "shell/open_check.h"

#include "platform/image_file.h"
#include "shell/elide.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quadrel {

namespace {

// The first bytes of every compound file (the document format).
constexpr std::array<uint8_t, 8> kCompoundSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Builds a refusal whose reason starts with the elided path, so each message reads as "<path>:
// <why>", for example "…/cells.tif: no such file".
OpenCheck refuse(OpenCheck::Problem problem, const QString& path, const QString& why) {
    return {problem, QStringLiteral("%1: %2").arg(elidePath(path), why)};
}

} // namespace

OpenCheck checkOpenable(const QString& path) {
    using P = OpenCheck::Problem;
    // An empty path is refused before any system call, and its reason names no file because there
    // is none to name.
    if (path.isEmpty()) return {P::Missing, QStringLiteral("no file was named")};
    const QByteArray native = path.toLocal8Bit();
    // The C calls below stop at the first NUL byte, so a converted path holding one would check a
    // shorter, different path; it is refused as missing instead.
    if (native.contains('\0')) return refuse(P::Missing, path, QStringLiteral("no such file"));
    struct stat st {};
    // errno is copied at once because building the message can overwrite it; ENOENT, ENOTDIR and
    // ENAMETOOLONG count as Missing, and any other failure, such as EACCES, counts as Unreadable
    // with the system's own text.
    if (::stat(native.constData(), &st) != 0) {
        const int e = errno;
        return refuse(e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG ? P::Missing : P::Unreadable, path,
                      e == ENOENT ? QStringLiteral("no such file") : QString::fromLocal8Bit(std::strerror(e)));
    }
    // Folders, pipes and devices are refused here, from the stat result alone, so none of them is
    // ever opened.
    if (!S_ISREG(st.st_mode))
        return refuse(P::NotRegular, path,
                      S_ISDIR(st.st_mode) ? QStringLiteral("a folder, not a file")
                                          : QStringLiteral("not a regular file"));
    // O_NONBLOCK: should the file have turned into a pipe meanwhile, opening it still returns at once.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refuse(P::Unreadable, path, QString::fromLocal8Bit(std::strerror(errno)));
    std::array<uint8_t, 64> head{};
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    // errno is saved before close(), which may change it, so the read's own error is the one
    // reported.
    const int readError = errno;
    ::close(fd);
    if (n < 0) return refuse(P::Unreadable, path, QString::fromLocal8Bit(std::strerror(readError)));
    // A short file reads fewer than 64 bytes, so the span covers only the bytes actually read; a
    // file of 3 bytes gives a span of 3.
    const std::span<const uint8_t> bytes(head.data(), static_cast<size_t>(n));
    const bool document = bytes.size() >= kCompoundSignature.size() &&
                          std::memcmp(bytes.data(), kCompoundSignature.data(), kCompoundSignature.size()) == 0;
    // The file passes if its first bytes match the compound signature or are a picture format that
    // detectImageFormat knows; a zero-byte read gets its own reason.
    if (!document && detectImageFormat(bytes) == ImageFormat::Unknown)
        return refuse(P::NotAPicture, path,
                      n == 0 ? QStringLiteral("the file is empty")
                             : QStringLiteral("neither a picture (BMP, PNG, JPEG, TIFF) nor a Quadrel document"));
    // A default OpenCheck has Problem::None, so ok() is true.
    return {};
}

} // namespace quadrel
