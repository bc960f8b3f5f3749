// SPDX-License-Identifier: BSD-3-Clause
#include "persistence/storage_document.h"
#include "platform/replace_file.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <functional>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

namespace quadrel {

namespace fs = std::filesystem;

namespace {

// Buffer size for copyInput and for copying pending files into the document.
constexpr size_t kCopyChunk = 0x40000; // 256 KiB
// Buffer size for gzipFile and gunzipFile.
constexpr size_t kZipChunk = 16384;
// The table element loadTable prefers and writeTable always writes.
constexpr const char* kTableStream = "__TABLE_OF_CONTENTS__";
// Older table element, read by loadTable only when the newer one is absent or empty; it is never
// written.
constexpr const char* kLegacyTableStream = "__CONTENTS__";
// An item read into memory is a tag record or a region, never more than this.
constexpr uint64_t kMaxItemInMemory = uint64_t{1} << 30;

// libgsf reports damage it meets through GLib's log (criticals and warnings on stderr by default). Those
// lines belong in the program's log, not in the middle of a tool's output: they go to the sink.
void onGLibMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // A null domain reads as "GLib" and a null message as empty text.
    std::string text = std::string(domain ? domain : "GLib") + ": " + (message ? message : "");
    libraryMessageSink()(static_cast<int>(level), text);
}

// libgsf, and GLib with it, is loaded the first time a document is read or written: a run that only
// opens pictures never maps them, which keeps a few megabytes of libraries out of every analysis.
struct GsfLibrary {
    // Each field has the exact type of the library function, taken from its header by decltype, so
    // calls through the pointers are type-checked while the program links no libgsf symbol.
    decltype(&::gsf_init) init;
    decltype(&::g_log_set_default_handler) log_set_default_handler;
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_error_free) error_free;
    decltype(&::g_type_check_instance_is_a) type_check_instance_is_a;
    decltype(&::gsf_infile_get_type) infile_get_type;
    decltype(&::gsf_infile_child_by_index) infile_child_by_index;
    decltype(&::gsf_infile_child_by_name) infile_child_by_name;
    decltype(&::gsf_infile_msole_new) infile_msole_new;
    decltype(&::gsf_infile_msole_get_class_id) infile_msole_get_class_id;
    decltype(&::gsf_infile_name_by_index) infile_name_by_index;
    decltype(&::gsf_infile_num_children) infile_num_children;
    decltype(&::gsf_input_read) input_read;
    decltype(&::gsf_input_seek) input_seek;
    decltype(&::gsf_input_size) input_size;
    decltype(&::gsf_input_stdio_new) input_stdio_new;
    decltype(&::gsf_outfile_msole_new) outfile_msole_new;
    decltype(&::gsf_outfile_msole_set_class_id) outfile_msole_set_class_id;
    decltype(&::gsf_outfile_new_child) outfile_new_child;
    decltype(&::gsf_output_close) output_close;
    decltype(&::gsf_output_stdio_new_FILE) output_stdio_new_FILE;
    decltype(&::gsf_output_write) output_write;
};

// Filled by ensureGsf under its mutex; later readers reach it only after loaded is published with
// release ordering.
GsfLibrary g_gsf{};

// True when the loader's failure is a lack of memory: under a memory limit the library, or one it needs,
// cannot be mapped, and the loader's own words ("failed to map segment from shared object") do not say so.
bool loadFailedForMemory(std::string_view why, int error) {
    // ENOMEM is decisive; otherwise the loader's text is searched. "annot allocate memory" matches
    // both "Cannot" and "cannot".
    if (error == ENOMEM) return true;
    for (const char* sign : {"failed to map segment", "annot allocate memory", "cannot map zero-fill pages",
                             "cannot create shared object descriptor"})
        if (why.find(sign) != std::string_view::npos) return true;
    return false;
}

// Loads the library; false, with the reason, when it cannot be had. A library that could not be mapped is
// tried again on the next call (memory may be free by then); one that lacks a function is not.
bool ensureGsf(std::string& error) {
    // Double-checked: the acquire load pairs with the release store at the end, so a thread that
    // sees true also sees every bound pointer.
    static std::atomic<bool> loaded{false};
    if (loaded.load(std::memory_order_acquire)) return true;
    static std::mutex mutex;
    static void* handle = nullptr;
    // Once a function was missing, every later call fails at once with the same text; only a
    // failed dlopen leaves this empty and handle null, so it is tried again.
    static std::string missing;
    std::lock_guard lock(mutex);
    if (loaded.load(std::memory_order_relaxed)) return true;
    if (!missing.empty()) {
        error = missing;
        return false;
    }
    if (!handle) {
        // Cleared so that the errno read next belongs to dlopen alone.
        errno = 0;
        handle = ::dlopen(QUADREL_GSF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        const int loadError = errno;
        if (!handle) {
            // Read right away: dlerror reports the most recent failure and clears it.
            const char* why = ::dlerror();
            const std::string detail = why ? why : "";
            error = loadFailedForMemory(detail, loadError)
                        ? std::string("out of memory: cannot load the compound-document library ") + QUADREL_GSF_LIBRARY +
                              (detail.empty() ? std::string() : " (" + detail + ")")
                        : std::string("cannot load the compound-document library ") + QUADREL_GSF_LIBRARY +
                              (detail.empty() ? std::string() : ": " + detail);
            return false;
        }
    }
    bool ok = true;
    // Only the first missing name is recorded; the ok flag keeps later misses from overwriting it.
    auto bind = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        if (!function && ok) {
            ok = false;
            missing = std::string("the compound-document library ") + QUADREL_GSF_LIBRARY + " lacks " + name;
        }
    };
    GsfLibrary& g = g_gsf;
    bind(g.init, "gsf_init");
    bind(g.log_set_default_handler, "g_log_set_default_handler");
    bind(g.object_unref, "g_object_unref");
    bind(g.error_free, "g_error_free");
    bind(g.type_check_instance_is_a, "g_type_check_instance_is_a");
    bind(g.infile_get_type, "gsf_infile_get_type");
    bind(g.infile_child_by_index, "gsf_infile_child_by_index");
    bind(g.infile_child_by_name, "gsf_infile_child_by_name");
    bind(g.infile_msole_new, "gsf_infile_msole_new");
    bind(g.infile_msole_get_class_id, "gsf_infile_msole_get_class_id");
    bind(g.infile_name_by_index, "gsf_infile_name_by_index");
    bind(g.infile_num_children, "gsf_infile_num_children");
    bind(g.input_read, "gsf_input_read");
    bind(g.input_seek, "gsf_input_seek");
    bind(g.input_size, "gsf_input_size");
    bind(g.input_stdio_new, "gsf_input_stdio_new");
    bind(g.outfile_msole_new, "gsf_outfile_msole_new");
    bind(g.outfile_msole_set_class_id, "gsf_outfile_msole_set_class_id");
    bind(g.outfile_new_child, "gsf_outfile_new_child");
    bind(g.output_close, "gsf_output_close");
    bind(g.output_stdio_new_FILE, "gsf_output_stdio_new_FILE");
    bind(g.output_write, "gsf_output_write");
    if (!ok) {
        error = missing; // the library stays loaded; nothing calls into it
        return false;
    }
    // The handler goes in before gsf_init, so messages from initialisation already reach the sink.
    g.log_set_default_handler(onGLibMessage, nullptr);
    g.init();
    loaded.store(true, std::memory_order_release);
    return true;
}

// The loaded library: only reached with objects it made, so after ensureGsf succeeded.
const GsfLibrary& gsf() { return g_gsf; }

} // namespace

LibraryMessageSink& libraryMessageSink() {
    // By default library messages are discarded.
    static LibraryMessageSink sink = [](int, const std::string&) {};
    return sink;
}

namespace {

// Frees the GError, so the caller must not touch it afterwards; a null error or message gives the
// fallback text.
std::string gerror(GError* e, const char* fallback) {
    std::string s = e && e->message ? e->message : fallback;
    if (e) gsf().error_free(e);
    return s;
}

// A file in the private temporary folder, removed when it goes.
class TempFile {
public:
    // mkstemp creates the file and fills in the X's; on failure the path stays empty, which every
    // caller tests. The descriptor is closed at once because the file is reopened by name.
    explicit TempFile(const std::string& dir) {
        std::string templ = (dir.empty() ? std::string("/tmp") : dir) + "/TFNXXXXXX";
        const int fd = mkstemp(templ.data());
        if (fd >= 0) {
            ::close(fd);
            m_path = templ;
        }
    }
    ~TempFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::string tempFolder() {
    std::error_code ec;
    const fs::path p = fs::temp_directory_path(ec);
    // Falls back to /tmp when the system cannot name a temporary folder.
    return ec ? "/tmp" : p.string();
}

bool gzipFile(const std::string& from, const std::string& to, std::string& error) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) {
        error = "cannot read " + from;
        return false;
    }
    gzFile out = gzopen(to.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        error = "cannot write " + to;
        return false;
    }
    std::vector<char> buf(kZipChunk);
    bool ok = true;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
        if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
            ok = false;
            break;
        }
    // ferror tells a read error apart from the end of the file that also ended the loop.
    ok = ok && !std::ferror(in);
    std::fclose(in);
    // gzclose comes first in the expression, so it runs even after a failure.
    ok = gzclose(out) == Z_OK && ok;
    if (!ok) error = "cannot compress " + from;
    return ok;
}

// Decompresses with a bound on the output: no real item grows more than the deflate format allows.
bool gunzipFile(const std::string& from, const std::string& to, uint64_t compressedSize, std::string& error) {
    gzFile in = gzopen(from.c_str(), "rb");
    if (!in) {
        error = "cannot read the compressed item";
        return false;
    }
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        gzclose(in);
        error = "cannot write " + to;
        return false;
    }
    // Example: 1,000 compressed bytes allow 1,100,000 + 1,048,576 = 2,148,576 bytes of output; the
    // extra mebibyte covers small items.
    const uint64_t limit = compressedSize * 1100 + (1u << 20);
    std::vector<char> buf(kZipChunk);
    uint64_t written = 0;
    bool ok = true;
    int n;
    while ((n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
        written += static_cast<uint64_t>(n);
        if (written > limit || std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            ok = false;
            break;
        }
    }
    // A damaged compressed stream ends the copy; what was written so far stays.
    gzclose(in);
    // fclose is evaluated first, so the output is closed whatever happened.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) error = "cannot decompress the item into " + to;
    return ok;
}

GsfInput* childInput(GsfInfile* storage, const std::string& name) {
    // A node with no source yields no child, without calling into the library.
    return storage ? gsf().infile_child_by_name(storage, name.c_str()) : nullptr;
}

// The document's file as the stdio stream libgsf writes to. Writes go to the descriptor, and the errno of
// the first one that fails is kept: libgsf reports only that the document could not be written.
struct WriteSink {
    // The descriptor belongs to the ReplacementFile; the sink never closes it.
    int fd = -1;
    // First errno seen; once set, every later write call writes nothing.
    int error = 0;
    // Bytes this sink has written, compared with g_faultAfter.
    uint64_t written = 0;
};

// A nonzero error makes every sink fail with it once it has written g_faultAfter bytes;
// failDocumentWritesAfter sets both, and error 0 turns this off.
std::atomic<int> g_faultError{0};
std::atomic<uint64_t> g_faultAfter{0};

ssize_t sinkWrite(void* cookie, const char* bytes, size_t size) {
    auto* sink = static_cast<WriteSink*>(cookie);
    size_t done = 0;
    while (!sink->error && done < size) {
        size_t n = size - done;
        if (const int fault = g_faultError.load(std::memory_order_relaxed)) {
            const uint64_t limit = g_faultAfter.load(std::memory_order_relaxed);
            if (sink->written >= limit) {
                sink->error = fault;
                break;
            }
            // Clipped so that exactly the limit lands. Example: limit 100, 90 written, 50 asked:
            // 10 are written, and the next pass fails with the set error.
            n = static_cast<size_t>(std::min<uint64_t>(n, limit - sink->written));
        }
        const ssize_t k = ::write(sink->fd, bytes + done, n);
        // Interrupted writes are retried; a zero-byte write counts as EIO so the loop cannot spin.
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            sink->error = k < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(k);
        sink->written += static_cast<uint64_t>(k);
    }
    return static_cast<ssize_t>(done); // short: the stream marks the error
}

int sinkSeek(void* cookie, off64_t* offset, int whence) {
    // The new position is handed back through offset, as fopencookie expects.
    const off_t at = ::lseek(static_cast<WriteSink*>(cookie)->fd, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

int sinkClose(void*) { return 0; } // the descriptor belongs to the replacement file

// A libgsf object released when it goes; an output is closed first.
struct GsfHeld {
    // An output is closed before the reference is dropped; closed makes close idempotent, so a
    // caller can take its result and the destructor does not close again.
    void* object = nullptr;
    bool output = false;
    bool closed = false;
    GsfHeld(void* o, bool isOutput) : object(o), output(isOutput) {}
    ~GsfHeld() {
        close();
        if (object) gsf().object_unref(object);
    }
    GsfHeld(const GsfHeld&) = delete;
    GsfHeld& operator=(const GsfHeld&) = delete;
    bool close() {
        if (!object || !output || closed) return true;
        closed = true;
        return gsf().output_close(static_cast<GsfOutput*>(object));
    }
};

// Both a GsfInfile type check and a non-negative child count are needed for an input to count as a
// storage.
bool isStorage(GsfInput* in) { return gsf().type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(in), gsf().infile_get_type()) && gsf().infile_num_children(reinterpret_cast<GsfInfile*>(in)) >= 0; }

// Seeks to the start first, since the input may have been read before, then copies input_size
// bytes in chunks of at most kCopyChunk.
bool copyInput(GsfInput* in, GsfOutput* out) {
    gsf_off_t left = gsf().input_size(in);
    std::vector<guint8> buf(kCopyChunk);
    gsf().input_seek(in, 0, G_SEEK_SET);
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<gsf_off_t>(left, static_cast<gsf_off_t>(buf.size())));
        if (!gsf().input_read(in, n, buf.data())) return false;
        if (!gsf().output_write(out, n, buf.data())) return false;
        left -= static_cast<gsf_off_t>(n);
    }
    return true;
}

} // namespace

void failDocumentWritesAfter(uint64_t bytes, int error) {
    // Both values are relaxed; sinkWrite reads them on every pass.
    g_faultAfter.store(bytes, std::memory_order_relaxed);
    g_faultError.store(error, std::memory_order_relaxed);
}

// ---- open modes ----

StorageAccess translateOpenMode(uint32_t mode, bool child) {
    // Windows-style STGM values, kept as numbers in StorageAccess::flags.
    constexpr uint32_t STGM_READ = 0x0, STGM_WRITE = 0x1, STGM_READWRITE = 0x2;
    constexpr uint32_t STGM_SHARE_DENY_NONE = 0x40, STGM_SHARE_DENY_READ = 0x30, STGM_SHARE_DENY_WRITE = 0x20,
                       STGM_SHARE_EXCLUSIVE = 0x10;
    constexpr uint32_t STGM_TRANSACTED = 0x10000, STGM_CONVERT = 0x20000, STGM_PRIORITY = 0x40000,
                       STGM_DELETEONRELEASE = 0x4000000, STGM_CREATE = 0x1000;
    StorageAccess a;
    const bool read = mode & kModeRead, write = mode & kModeWrite;
    // Neither read nor write leaves valid false, which open reports as an error.
    if (!read && !write) return a;
    uint32_t share = mode & kModeShareMask;
    // No share bits given: transacted or child opens share none for reading alone and deny writes
    // when writing; a plain root writer is exclusive and also gets read access.
    if (share == 0) {
        if ((mode & kModeTransacted) || child) share = write ? 0x0A00 : 0x0E00;
        else if (write) {
            share = 0x0800;
            mode |= kModeRead;
        } else share = 0x0A00;
    }
    const bool r = mode & kModeRead;
    // Example: the facade's default (read, write, append, transacted) gives share 0x0A00 here, so
    // STGM_READWRITE | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED, and the action below is
    // OpenOrCreate.
    a.flags = r && write ? STGM_READWRITE : write ? STGM_WRITE : STGM_READ;
    switch (share) {
    case 0x0800: a.flags |= STGM_SHARE_EXCLUSIVE; break;
    case 0x0A00: a.flags |= STGM_SHARE_DENY_WRITE; break;
    case 0x0C00: a.flags |= STGM_SHARE_DENY_READ; break;
    case 0x0E00: a.flags |= STGM_SHARE_DENY_NONE; break;
    default: break; // 0x0600: compatibility mode
    }
    if (mode & kModeTransacted) a.flags |= STGM_TRANSACTED;
    if (mode & kModePreserve) a.flags |= STGM_CONVERT;
    if (mode & kModePriority) a.flags |= STGM_PRIORITY;
    if (mode & kModeTemporary) a.flags |= STGM_DELETEONRELEASE;
    // A child always ends exclusive, whatever share bits were asked for: the 0x70 share bits are
    // cleared first.
    if (child) a.flags = (a.flags & ~0x70u) | STGM_SHARE_EXCLUSIVE;
    // Tested in this order, so create-only beats no-replace, and truncate beats append; only the
    // last case sets STGM_CREATE.
    if (!write) {
        a.action = StorageAccess::Action::Open;
    } else if (mode & kModeCreateOnly) {
        a.action = StorageAccess::Action::Create;
    } else if (mode & kModeNoReplace) {
        a.action = StorageAccess::Action::Open;
    } else if (!(mode & kModeTruncate) && (mode & (kModeAtEnd | kModeAppend))) {
        a.action = StorageAccess::Action::OpenOrCreate;
    } else {
        a.action = StorageAccess::Action::CreateReplace;
        a.flags |= STGM_CREATE;
    }
    a.valid = true;
    return a;
}

// ---- pending changes ----

struct PendingStream {
    // A non-empty source path wins over bytes, both in writeWhole and in readElement.
    std::string sourcePath;            // copied at commit, or
    std::vector<uint8_t> bytes;        // written at commit
    // Keeps a compressed temporary file alive, and so on disk, until the pending entry is replaced
    // or cleared.
    std::shared_ptr<TempFile> ownedTemp;
};

struct TStorageDocument::Pending {
    // Ordered by name, so new streams are written in name order.
    std::map<std::string, PendingStream> streams; // by element name
};

TStorageDocument::TStorageDocument() : m_pending(std::make_unique<Pending>()) {}

// dropSource walks the children as well, so their library objects are released too.
TStorageDocument::~TStorageDocument() { dropSource(); }

TStorageDocument* TStorageDocument::root() {
    TStorageDocument* d = this;
    while (d->m_parent) d = static_cast<TStorageDocument*>(d->m_parent);
    return d;
}

void TStorageDocument::dropSource() {
    // Children first, since their sources were opened from this node's source.
    for (auto& c : m_children) c->dropSource();
    if (m_source) {
        gsf().object_unref(m_source);
        m_source = nullptr;
    }
}

bool TStorageDocument::openSource(std::string& error) {
    // A child opens by name inside its parent's source; a missing element or one that is no
    // storage still succeeds, leaving the child without source, as a new sub-storage.
    if (m_parent) {
        auto* parent = static_cast<TStorageDocument*>(m_parent);
        GsfInput* in = childInput(parent->m_source, m_title);
        if (in && isStorage(in)) {
            m_source = reinterpret_cast<GsfInfile*>(in);
            gsf().infile_msole_get_class_id(reinterpret_cast<GsfInfileMSOle*>(m_source), m_classId.data());
        } else if (in) {
            gsf().object_unref(in);
        }
        return true;
    }
    // Also true for a path that does not exist, so OpenOrCreate on a missing file starts empty.
    if (!TCompoundDocument::isCompoundFile(m_path)) return true; // a new file: nothing to read yet
    if (!ensureGsf(error)) {
        error = m_path + ": " + error;
        return false;
    }
    GError* err = nullptr;
    GsfInput* in = gsf().input_stdio_new(m_path.c_str(), &err);
    if (!in) {
        error = m_path + ": " + gerror(err, "cannot open the file");
        return false;
    }
    GsfInfile* ole = gsf().infile_msole_new(in, &err);
    // The stdio input is released here; only the compound-file reader is kept as m_source.
    gsf().object_unref(in);
    if (!ole) {
        error = m_path + ": " + gerror(err, "not a readable compound file");
        return false;
    }
    m_source = ole;
    gsf().infile_msole_get_class_id(reinterpret_cast<GsfInfileMSOle*>(ole), m_classId.data());
    return true;
}

void TStorageDocument::setClassId(const StorageClassId& id) {
    // Setting the same id does not mark the document for writing.
    if (id == m_classId) return;
    m_classId = id;
    m_dirty = true;
}

bool TStorageDocument::writeWhole() {
    TStorageDocument* r = root();
    // Any node's write rewrites the whole file from the root.
    if (r != this) return r->writeWhole();
    if (std::string why; !ensureGsf(why)) {
        m_error = m_path + ": " + why;
        return false;
    }
    // The new file has no name until it replaces the old one whole (a link keeps pointing at it).
    ReplacementFile file;
    std::string why;
    if (!file.open(m_path, why)) {
        m_error = m_path + ": " + why; // why begins with what failed ("cannot write ...")
        return false;
    }
    WriteSink sink;
    sink.fd = file.fd();
    // No read function; the write, seek and close hooks route libgsf's output through the sink.
    static const cookie_io_functions_t io{nullptr, sinkWrite, sinkSeek, sinkClose};
    FILE* stream = ::fopencookie(&sink, "wb", io);
    if (!stream) {
        m_error = m_path + ": cannot write: " + writeErrorText(errno);
        return false;
    }
    // FALSE lets libgsf close the FILE with the output; sinkClose then leaves the descriptor to
    // the ReplacementFile.
    GsfOutput* out = gsf().output_stdio_new_FILE(m_path.c_str(), stream, FALSE);
    if (!out) {
        // No output took the FILE, so it is closed here.
        std::fclose(stream);
        m_error = m_path + ": cannot write";
        return false;
    }
    GsfOutfile* ole = gsf().outfile_msole_new(out);
    // Only the compound-file writer is kept.
    gsf().object_unref(out);
    if (!ole) {
        m_error = m_path + ": cannot write" + (sink.error ? ": " + writeErrorText(sink.error) : std::string());
        return false;
    }
    gsf().outfile_msole_set_class_id(reinterpret_cast<GsfOutfileMSOle*>(ole), m_classId.data());

    // What failed, when it was not the writing itself (whose errno the sink keeps).
    std::string problem;
    // Recursive writer for one node: first the old elements not replaced, then the pending
    // streams, then sub-storages created since the last commit.
    std::function<bool(TStorageDocument&, GsfInfile*, GsfOutfile*)> write = [&](TStorageDocument& node, GsfInfile* src,
                                                                               GsfOutfile* dst) -> bool {
        // Starts with the pending names, so old elements of the same name are skipped and no name
        // is written twice.
        std::set<std::string> done;
        for (const auto& [name, p] : node.m_pending->streams) done.insert(name);
        // Elements as they were, unless replaced.
        const int n = src ? gsf().infile_num_children(src) : 0;
        for (int i = 0; i < n; ++i) {
            const char* cname = gsf().infile_name_by_index(src, i);
            // A nameless element fails without a problem text, which gives the generic message.
            if (!cname) return false;
            const std::string name = cname;
            if (done.count(name)) continue;
            GsfHeld in(gsf().infile_child_by_index(src, i), false);
            if (!in.object) {
                problem = "the element " + name + " of the file as it was cannot be read";
                return false;
            }
            auto* input = static_cast<GsfInput*>(in.object);
            bool ok;
            if (isStorage(input)) {
                TStorageDocument* open = nullptr;
                for (auto& c : node.m_children)
                    if (c->m_title == name) open = c.get();
                GsfHeld sub(gsf().outfile_new_child(dst, name.c_str(), TRUE), true);
                StorageClassId id{};
                // An open child's class id wins, so setClassId on it takes effect; otherwise the
                // stored id is copied.
                if (open) id = open->m_classId;
                else gsf().infile_msole_get_class_id(reinterpret_cast<GsfInfileMSOle*>(input), id.data());
                if (sub.object)
                    gsf().outfile_msole_set_class_id(reinterpret_cast<GsfOutfileMSOle*>(sub.object), id.data());
                // An unopened sub-storage recurses with an empty node, which has no pending
                // streams and no children, so its content is copied as it was.
                TStorageDocumentEx unopened;
                ok = sub.object && write(open ? *open : unopened, reinterpret_cast<GsfInfile*>(input),
                                         static_cast<GsfOutfile*>(sub.object));
                // The close is evaluated first, so the sub-output is closed even after a failure.
                ok = sub.close() && ok;
            } else {
                GsfHeld s(gsf().outfile_new_child(dst, name.c_str(), FALSE), true);
                ok = s.object && copyInput(input, static_cast<GsfOutput*>(s.object));
                ok = s.close() && ok;
                // Only the first problem is kept.
                if (!ok && problem.empty()) problem = "the element " + name + " of the file as it was cannot be read";
            }
            done.insert(name);
            if (!ok) return false;
        }
        // New and replaced streams.
        for (const auto& [name, p] : node.m_pending->streams) {
            GsfHeld s(gsf().outfile_new_child(dst, name.c_str(), FALSE), true);
            if (!s.object) return false;
            auto* output = static_cast<GsfOutput*>(s.object);
            bool ok = true;
            if (!p.sourcePath.empty()) {
                FILE* f = std::fopen(p.sourcePath.c_str(), "rb");
                ok = f != nullptr;
                // Without a file the buffer is empty and the loop, guarded by ok, never runs.
                std::vector<guint8> buf(f ? kCopyChunk : 0);
                size_t k;
                while (ok && (k = std::fread(buf.data(), 1, buf.size(), f)) > 0) ok = gsf().output_write(output, k, buf.data());
                if (f) {
                    ok = ok && !std::ferror(f);
                    std::fclose(f);
                }
                // Left empty when the sink failed, since the sink's errno is reported first.
                if (!ok && !sink.error && problem.empty()) problem = "cannot read " + p.sourcePath;
            } else if (!p.bytes.empty()) {
                ok = gsf().output_write(output, p.bytes.size(), p.bytes.data());
            }
            ok = s.close() && ok;
            if (!ok) return false;
        }
        // Sub-storages created since the last commit.
        for (auto& c : node.m_children) {
            // Children already written through the old source are skipped.
            if (done.count(c->m_title)) continue;
            GsfHeld sub(gsf().outfile_new_child(dst, c->m_title.c_str(), TRUE), true);
            if (sub.object)
                gsf().outfile_msole_set_class_id(reinterpret_cast<GsfOutfileMSOle*>(sub.object), c->m_classId.data());
            bool ok = sub.object && write(*c, nullptr, static_cast<GsfOutfile*>(sub.object));
            ok = sub.close() && ok;
            if (!ok) return false;
        }
        return true;
    };

    bool ok = false;
    bool outOfMemory = false;
    try {
        ok = write(*this, m_source, ole);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    // Closed whatever the recursion returned; the close result also decides success.
    ok = gsf().output_close(reinterpret_cast<GsfOutput*>(ole)) && ok;
    gsf().object_unref(ole);
    // A write that failed fails the document, whatever libgsf made of it; the old file stays as it was.
    if (!ok || sink.error) {
        // Priority: out of memory, then the sink's errno, then the problem text, then the generic
        // message.
        m_error = m_path + ": " +
                  (outOfMemory     ? std::string("cannot write: out of memory")
                   : sink.error    ? "cannot write: " + writeErrorText(sink.error)
                   : problem.empty() ? std::string("the document could not be written")
                                     : "the document could not be written: " + problem);
        return false;
    }
    // Handles on the old file are released before the new one takes its place.
    dropSource();
    if (!file.commit(why)) {
        m_error = m_path + ": " + why;
        std::string e;
        // The replacement failed and the old file stays, so the root reads from it again; the
        // pending changes are still held.
        openSource(e);
        return false;
    }
    // Everything is in the file now: read from it again.
    std::function<void(TStorageDocument&)> settle = [&](TStorageDocument& n) {
        n.m_pending->streams.clear();
        n.m_dirty = false;
        std::string e;
        n.openSource(e);
        for (auto& c : n.m_children) settle(*c);
    };
    settle(*this);
    return true;
}

bool TStorageDocument::commit() {
    // A closed document cannot commit.
    if (!m_open) return false;
    // The whole file is written from the root, when anything in it changed.
    TStorageDocument* r = root();
    std::function<bool(const TStorageDocument&)> dirty = [&](const TStorageDocument& d) {
        if (d.m_dirty) return true;
        for (const auto& c : d.m_children)
            if (dirty(*c)) return true;
        return false;
    };
    // Nothing dirty anywhere in the tree means nothing is written and the result is true.
    return dirty(*r) ? r->writeWhole() : true;
}

void TStorageDocument::revert() {
    // Children are reverted first; only pending data is dropped, never the file.
    for (auto& c : m_children) c->revert();
    m_pending->streams.clear();
    m_dirty = false;
    // An open table-keeping node reloads its table from the source, undoing uncommitted table
    // changes.
    if (auto* ex = dynamic_cast<TStorageDocumentEx*>(this); ex && m_open) ex->loadTable();
}

void TStorageDocument::close() {
    // Children are closed and destroyed; pending changes are dropped without being written.
    for (auto& c : m_children) c->close();
    m_children.clear();
    dropSource();
    m_pending->streams.clear();
    m_open = false;
    m_dirty = false;
}

// ---- the storage with its table ----

bool TStorageDocumentEx::open(uint32_t mode, const std::string& pathOrName) {
    // An open document stays as it is; a second open, with whatever mode, changes nothing.
    if (m_open) return true;
    const StorageAccess access = translateOpenMode(mode, m_parent != nullptr);
    if (!access.valid) {
        m_error = "no read or write access asked for";
        return false;
    }
    m_openMode = mode;
    if (!m_parent) {
        m_path = pathOrName;
        m_title = fs::path(pathOrName).filename().string();
        std::error_code ec;
        const bool exists = fs::exists(pathOrName, ec);
        const bool compound = exists && TCompoundDocument::isCompoundFile(pathOrName);
        // Example: Open on a missing file reports "no such file"; on an existing non-compound file
        // "not a compound file".
        if (access.action == StorageAccess::Action::Open && !compound) {
            m_error = exists ? pathOrName + ": not a compound file" : pathOrName + ": no such file";
            return false;
        }
        if (access.action == StorageAccess::Action::Create && exists) {
            m_error = pathOrName + ": the file exists already";
            return false;
        }
        if (access.action == StorageAccess::Action::OpenOrCreate && exists && !compound) {
            m_error = pathOrName + ": not a compound file";
            return false;
        }
        // A created document starts empty; the file is replaced when it is first committed.
        if (access.action != StorageAccess::Action::CreateReplace && access.action != StorageAccess::Action::Create &&
            !openSource(m_error))
            return false;
    } else {
        // A child's name is its element name inside the parent.
        m_title = pathOrName;
        if (!openSource(m_error)) return false;
    }
    m_open = true;
    // Loaded after m_open is set, when pending streams and the source are both in place.
    loadTable();
    return true;
}

std::vector<std::string> TStorageDocumentEx::elementNames() const {
    // The set merges source and pending names, sorted and without duplicates.
    std::set<std::string> names;
    const int n = m_source ? gsf().infile_num_children(m_source) : 0;
    for (int i = 0; i < n; ++i)
        if (const char* c = gsf().infile_name_by_index(m_source, i)) names.insert(c);
    for (const auto& [name, p] : m_pending->streams) names.insert(name);
    return {names.begin(), names.end()};
}

void TStorageDocumentEx::loadTable() {
    m_table.clear();
    const std::vector<std::string> names = elementNames();
    auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    std::string error;
    // The newer table is used when present and non-empty; otherwise the older one, if any. The
    // error text of either read is not kept.
    if (has(kTableStream)) {
        if (auto bytes = readElement(kTableStream); bytes && !bytes->empty()) {
            readContentTable(*bytes, m_table, error);
            return;
        }
    }
    if (has(kLegacyTableStream))
        if (auto bytes = readElement(kLegacyTableStream); bytes && !bytes->empty())
            readLegacyContents(*bytes, m_table, error);
}

// Only becomes a pending element; nothing reaches the file before commit.
bool TStorageDocumentEx::writeTable() { return writeElement(kTableStream, writeContentTable(m_table)); }

std::optional<std::vector<uint8_t>> TStorageDocumentEx::readElement(const std::string& elementName) {
    // Pending streams come before the source, so uncommitted writes are what is read.
    if (!m_open && !m_source && m_pending->streams.empty()) return std::nullopt;
    auto p = m_pending->streams.find(elementName);
    if (p != m_pending->streams.end()) {
        if (p->second.sourcePath.empty()) return p->second.bytes;
        std::error_code ec;
        const uintmax_t size = fs::file_size(p->second.sourcePath, ec);
        // A pending file larger than kMaxItemInMemory, or whose size cannot be had, reads as
        // nothing.
        if (ec || size > kMaxItemInMemory) return std::nullopt;
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        FILE* f = std::fopen(p->second.sourcePath.c_str(), "rb");
        if (!f) return std::nullopt;
        const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        if (got != bytes.size()) return std::nullopt;
        return bytes;
    }
    GsfInput* in = childInput(m_source, elementName);
    if (!in) return std::nullopt;
    std::optional<std::vector<uint8_t>> result;
    const gsf_off_t size = gsf().input_size(in);
    // Sub-storages, negative sizes and elements over kMaxItemInMemory give nothing; a size of 0
    // gives an empty vector without a read.
    if (!isStorage(in) && size >= 0 && static_cast<uint64_t>(size) <= kMaxItemInMemory) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (size == 0 || gsf().input_read(in, static_cast<size_t>(size), bytes.data())) result = std::move(bytes);
    }
    gsf().object_unref(in);
    // m_error is set only for an element read from the source.
    if (!result) m_error = "Unable to open/create Stream '" + elementName + "'.";
    return result;
}

bool TStorageDocumentEx::writeElement(const std::string& elementName, std::vector<uint8_t> bytes) {
    if (!m_open) return false;
    // An earlier pending entry is replaced whole, dropping its source path and its owned temporary
    // file.
    PendingStream& p = m_pending->streams[elementName];
    p = PendingStream{};
    p.bytes = std::move(bytes);
    m_dirty = true;
    return true;
}

bool TStorageDocumentEx::storeFile(const std::string& itemName, int32_t kind, bool compress,
                                   const std::string& sourcePath) {
    if (!m_open) {
        m_error = "the document is not open";
        return false;
    }
    auto found = m_table.find(itemName);
    // An existing item is reused, so its storage name stays the same; otherwise a new item is
    // made.
    std::shared_ptr<TContentItem> item = found != m_table.end() ? found->second : TContentItem::create(itemName, kind, compress);
    const std::string element = item->storageName();
    // Element names longer than 31 characters are refused before anything changes.
    if (element.size() > 31) {
        m_error = "'" + element + "' is not a valid element name";
        return false;
    }
    PendingStream p;
    p.sourcePath = sourcePath;
    // The pending stream points at a gzip copy in a temporary file, and the size recorded below is
    // the compressed size.
    if (compress) {
        p.ownedTemp = std::make_shared<TempFile>(tempFolder());
        if (p.ownedTemp->path().empty() || !gzipFile(sourcePath, p.ownedTemp->path(), m_error)) return false;
        p.sourcePath = p.ownedTemp->path();
    }
    std::error_code ec;
    const uintmax_t size = fs::file_size(p.sourcePath, ec);
    // An empty file is refused; with compression the size tested is the compressed one, though the
    // message names the original file.
    if (ec || size == 0) {
        m_error = ec ? sourcePath + ": " + ec.message() : sourcePath + ": the file is empty";
        return false;
    }
    // The size must fit the int32_t storedSize: 0x7FFFFFFF is its largest value.
    if (size > 0x7FFFFFFFu) {
        m_error = sourcePath + ": too large for a document item";
        return false;
    }
    // An uncompressed item's file is read only at commit, so it must still exist then.
    m_pending->streams[element] = std::move(p);
    m_dirty = true;
    item->compressed = compress;
    item->storedSize = static_cast<int32_t>(size);
    // Taken from the original file, not the compressed copy.
    item->findData = findDataOf(sourcePath);
    m_table[itemName] = item;
    // The table element is rewritten too, pending like the item.
    return writeTable();
}

bool TStorageDocumentEx::extractFile(const std::string& itemName, const std::string& destinationPath) {
    auto found = m_table.find(itemName);
    if (found == m_table.end() || !m_open) return false;
    auto bytes = readElement(found->second->storageName());
    if (!bytes) return false;
    // An empty stream succeeds without creating a file.
    if (bytes->empty()) return true; // an empty stream makes no file
    const bool compressed = found->second->compressed;
    TempFile temp(tempFolder());
    const std::string target = compressed ? temp.path() : destinationPath;
    // A temporary file that could not be made leaves an empty path; so does an empty destination.
    if (target.empty()) return false;
    FILE* f = std::fopen(target.c_str(), "wb");
    if (!f) {
        m_error = "cannot write " + target;
        return false;
    }
    const bool written = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
    if (std::fclose(f) != 0 || !written) {
        m_error = "cannot write " + target;
        return false;
    }
    // The stored bytes go to a temporary file first; the output limit comes from their count.
    if (compressed) return gunzipFile(temp.path(), destinationPath, bytes->size(), m_error);
    return true;
}

std::optional<std::vector<uint8_t>> TStorageDocumentEx::readItem(const std::string& itemName) {
    auto found = m_table.find(itemName);
    if (found == m_table.end()) return std::nullopt;
    // Found through the table, so only listed items can be read.
    return readElement(found->second->storageName());
}

TStorageDocumentEx* TStorageDocumentEx::child(const std::string& name, uint32_t mode) {
    auto it = m_table.find(name);
    // Only items of kind kContentStorage open as children.
    if (it == m_table.end() || it->second->kind != kContentStorage) return nullptr;
    // An open child is reused, so each sub-storage has at most one node.
    for (auto& c : m_children)
        if (c->m_title == it->second->storageName()) return static_cast<TStorageDocumentEx*>(c.get());
    auto doc = std::make_unique<TStorageDocumentEx>();
    doc->m_parent = this;
    // Mode 0 takes the parent's open mode.
    if (!doc->open(mode ? mode : m_openMode, it->second->storageName())) return nullptr;
    doc->m_title = it->second->storageName();
    m_children.push_back(std::move(doc));
    return static_cast<TStorageDocumentEx*>(m_children.back().get());
}

// ---- the facade ----

TCompoundDocument::TCompoundDocument() : m_root(std::make_unique<TStorageDocumentEx>()) {}
TCompoundDocument::~TCompoundDocument() = default;

bool TCompoundDocument::isCompoundFile(const std::string& path) {
    static const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // Only a regular file can be a document. Opening without blocking and checking what was opened keeps
    // a pipe from stalling the program or losing a writer's data to this look.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    uint8_t head[8] = {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // pread at offset 0, and only for a regular file.
    const ssize_t n = regular ? ::pread(fd, head, 8, 0) : -1;
    ::close(fd);
    // All 8 bytes must be read and equal the signature.
    return n == 8 && std::memcmp(head, signature, 8) == 0;
}

bool TCompoundDocument::open(uint32_t mode, const std::string& path) {
    // Mode 0 means read, write, append and transacted: OpenOrCreate, so a missing file starts a
    // new document.
    if (!m_root->open(mode ? mode : (kModeRead | kModeWrite | kModeAppend | kModeTransacted), path)) {
        m_error = m_root->lastError();
        return false;
    }
    return true;
}

TStorageDocumentEx* TCompoundDocument::resolve(const std::string& itemPath, std::string& itemName) {
    TStorageDocumentEx* node = m_root.get();
    size_t start = 0, sep;
    // Each backslash-separated part before the last names a child storage, opened with its
    // parent's mode. Example: "a\b\c" opens a, then b inside it, and leaves the name "c"; without
    // a backslash the root and the whole path are used.
    while ((sep = itemPath.find('\\', start)) != std::string::npos) {
        node = node->child(itemPath.substr(start, sep - start), 0);
        if (!node) {
            m_error = "'" + itemPath + "': no such storage";
            return nullptr;
        }
        start = sep + 1;
    }
    itemName = itemPath.substr(start);
    return node;
}

bool TCompoundDocument::storeFile(const std::string& itemPath, const std::string& sourcePath, bool compress) {
    std::string name;
    TStorageDocumentEx* node = resolve(itemPath, name);
    if (!node) return false;
    // The item is committed at once; the whole file is written from the root.
    if (!node->storeFile(name, kContentStream, compress, sourcePath) || !node->commit()) {
        // writeWhole records its error on the root, so the root's text is used when the node has
        // none.
        m_error = node->lastError().empty() ? m_root->lastError() : node->lastError();
        // A failure drops the node's pending changes and reloads its table.
        node->revert();
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> TCompoundDocument::readItem(const std::string& itemPath) {
    std::string name;
    TStorageDocumentEx* node = resolve(itemPath, name);
    return node ? node->readItem(name) : std::nullopt;
}

bool TCompoundDocument::extractFile(const std::string& itemPath, const std::string& destinationPath) {
    std::string name;
    TStorageDocumentEx* node = resolve(itemPath, name);
    // Fails when the path has a storage part that does not open.
    return node && node->extractFile(name, destinationPath);
}

bool TCompoundDocument::exists(const std::string& itemPath) {
    std::string name;
    TStorageDocumentEx* node = resolve(itemPath, name);
    // A storage part that does not open also counts as not existing.
    return node && node->hasItem(name);
}

// Closes the whole tree without committing; pending changes are lost.
void TCompoundDocument::close() { m_root->close(); }

} // namespace quadrel
