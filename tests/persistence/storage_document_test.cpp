// SPDX-License-Identifier: BSD-3-Clause
#include "persistence/byte_buffer.h"
#include "persistence/object_stream.h"
#include "persistence/storage_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

namespace quadrel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder, named from the process id and the test name, so tests and
// concurrent runs of the suite work in separate folders; the folder is made before the test body
// runs and removed after it.
struct StorageTest : ::testing::Test {
    fs::path dir;
    StorageTest() {
        dir = fs::temp_directory_path() / ("quadrel-storage-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    ~StorageTest() override {
        // remove_all takes an error_code here, so a failed deletion is ignored instead of throwing
        // out of a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to the code under test.
    std::string file(const std::string& name, const std::string& content) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // Only builds a path in the scratch folder and creates nothing, which lets tests name output
    // files and sources that must not exist.
    std::string path(const std::string& name) const { return (dir / name).string(); }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The first document is destroyed at the end of the inner block, so the second open sees only what
// reached the file; per the mode table below, 11 opens or creates read-write and 1 opens
// read-only.
TEST_F(StorageTest, StoreReadExtractAndReopen) {
    const std::string doc = path("a.ddm");
    const std::string image(5000, 'x');
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(11, doc)) << d.lastError();
        EXPECT_TRUE(d.storeFile("__IMAGE__", file("img.tif", image)));
        EXPECT_TRUE(d.storeFile("__MASK__", file("mask.tif", "mask bytes")));
    }
    EXPECT_TRUE(TCompoundDocument::isCompoundFile(doc));
    TCompoundDocument d;
    ASSERT_TRUE(d.open(1, doc));
    EXPECT_TRUE(d.exists("__IMAGE__"));
    EXPECT_FALSE(d.exists("__TAG__"));
    // readItem returns the stored bytes, or a result that tests false when the item is absent, as
    // the "__ROI__" check below shows.
    auto bytes = d.readItem("__MASK__");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "mask bytes");
    EXPECT_TRUE(d.extractFile("__IMAGE__", path("out.tif")));
    EXPECT_EQ(slurp(path("out.tif")), image);
    EXPECT_FALSE(d.readItem("__ROI__"));

    // The table's bytes for the image item follow the documented layout.
    auto table = d.rootStorage().readElement("__TABLE_OF_CONTENTS__");
    ASSERT_TRUE(table);
    // The table stream starts with the 5-byte stream header, a ':' and a little-endian 4-byte 257;
    // byte 9 is the low byte of the item count.
    const std::vector<uint8_t>& t = *table;
    ASSERT_GT(t.size(), 9u);
    EXPECT_EQ(t[0], ':');
    // 257 is 0x0101, so t[1] and t[2] are both 1 and the shift and OR rebuild the 16-bit value.
    EXPECT_EQ(t[1] | t[2] << 8, 257);
    EXPECT_EQ(t[9], 2); // two items
    // Items come in name order: "__IMAGE__" first; its record starts after the table header.
    const uint8_t* rec = t.data() + 13;
    EXPECT_EQ(rec[0], 3);                    // record version
    EXPECT_EQ(rec[4], 0);                    // empty id
    EXPECT_EQ(rec[8], 9);                    // storage name length
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 12), 9), "__IMAGE__");
    // Skips version, id length and name length (12 bytes) and the 9-byte storage name, then a
    // 4-byte length with 9 more bytes and the 4-byte length of an empty string.
    const uint8_t* after = rec + 12 + 9 + 4 + 9 + 4;
    EXPECT_EQ(after[0], 2);                  // a stream
    EXPECT_EQ(after[4], 0);                  // not compressed
    // 5000 is 0x1388, so after[8] holds 0x88 and after[9] holds 0x13; the two higher bytes are
    // zero.
    EXPECT_EQ(after[8] | after[9] << 8, 5000);
    // Past the three 4-byte fields for kind, compression and size lie 36 more bytes before the
    // attribute list.
    const uint8_t* attrs = after + 12 + 36;
    EXPECT_EQ(attrs[0], 1);                  // attribute list version
    EXPECT_EQ(attrs[4], 0);                  // no attributes
}

TEST_F(StorageTest, EmptyFilesReplacementsAndUntouchedItems) {
    const std::string doc = path("b.ddm");
    TCompoundDocument d;
    ASSERT_TRUE(d.open(11, doc));
    // A zero-length source is refused and leaves no entry behind.
    EXPECT_FALSE(d.storeFile("empty", file("e", "")));
    EXPECT_FALSE(d.exists("empty"));
    ASSERT_TRUE(d.storeFile("keep", file("k", "kept content")));
    ASSERT_TRUE(d.storeFile("item", file("1", "first")));
    // Storing under an existing name replaces that entry: the table still holds two items, and the
    // stored size is that of the second text, 14 bytes for "second, longer".
    ASSERT_TRUE(d.storeFile("item", file("2", "second, longer")));
    EXPECT_EQ(d.rootStorage().table().size(), 2u);
    EXPECT_EQ(d.rootStorage().table().at("item")->storedSize, 14);
    auto item = d.readItem("item");
    EXPECT_EQ(std::string(item->begin(), item->end()), "second, longer");
    auto keep = d.readItem("keep");
    // The replacement leaves the other item's bytes as they were.
    EXPECT_EQ(std::string(keep->begin(), keep->end()), "kept content");
    // A backslash in the item name and a source path that does not exist both make storeFile fail.
    EXPECT_FALSE(d.storeFile("missing\\item", file("3", "x")));
    EXPECT_FALSE(d.storeFile("x", path("no-such-source")));
}

TEST_F(StorageTest, CompressedItemsAndLongNames) {
    const std::string doc = path("c.ddm");
    // 20000 identical bytes compress to far less than their size, which the size check after
    // reopening relies on.
    const std::string content(20000, 'z');
    // Names over 31 characters do not fit a compound-file directory entry, so such an item is kept
    // under a generated storage name.
    const std::string longName = "an item name that is much longer than thirty-one characters";
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(11, doc));
        // The third argument asks for the stored bytes to be compressed.
        ASSERT_TRUE(d.storeFile("zipped", file("z", content), true));
        ASSERT_TRUE(d.storeFile(longName, file("l", "long")));
    }
    TCompoundDocument d;
    ASSERT_TRUE(d.open(1, doc));
    auto raw = d.readItem("zipped");
    ASSERT_TRUE(raw);
    EXPECT_LT(raw->size(), content.size()); // readItem gives the stored (compressed) bytes
    EXPECT_EQ((*raw)[0], 0x1F);
    // extractFile expands the stored bytes again, so the output equals the 20000-byte original.
    ASSERT_TRUE(d.extractFile("zipped", path("unzipped")));
    EXPECT_EQ(slurp(path("unzipped")), content);

    const auto& table = d.rootStorage().table();
    ASSERT_TRUE(table.count(longName));
    std::shared_ptr<TContentItem> item = table.at(longName);
    // The storage name is the 26-character base32 form of a 128-bit identifier (128 bits at 5 bits
    // per character need 26 characters), and id is its 32-character text; decoding id and encoding
    // it again must give the storage name, tying the two together.
    EXPECT_EQ(item->storageName().size(), 26u);
    EXPECT_EQ(item->id.size(), 32u);
    EXPECT_EQ(base32Name(*idToGuid(item->id)), item->storageName());
    // Lookup still goes by the long item name, not by the storage name.
    auto l = d.readItem(longName);
    EXPECT_EQ(std::string(l->begin(), l->end()), "long");
}

TEST_F(StorageTest, LegacyTableIsReadAndReplacedOnTheNextStore) {
    const std::string doc = path("legacy.ddm");
    {
        // An older writer's file: "__CONTENTS__" and an item, no table stream.
        TStorageDocumentEx root;
        // Writing through TStorageDocumentEx bypasses TCompoundDocument, so the file gets the
        // "__CONTENTS__" set and the item but no table stream.
        ASSERT_TRUE(root.open(11, doc));
        TSetOfStorageElement set;
        auto e = std::make_shared<TStorageElement>();
        e->name = "old:item";
        e->third = "described";
        e->kind = kContentStream;
        e->storedSize = 3;
        set.elements.push_back(e);
        // The inner block destroys the stream before take() moves the bytes out of the buffer.
        MemoryBuffer buf;
        {
            opstream os(&buf);
            os.putObject(set);
        }
        ASSERT_TRUE(root.writeElement("__CONTENTS__", buf.take()));
        ASSERT_TRUE(root.writeElement("old:item", {'a', 'b', 'c'}));
        ASSERT_TRUE(root.commit()) << root.lastError();
    }
    TCompoundDocument d;
    ASSERT_TRUE(d.open(11, doc));
    const auto& table = d.rootStorage().table();
    // The "__CONTENTS__" set is read into the table, with the element's third field carried over
    // as the description.
    ASSERT_TRUE(table.count("old_item")); // ":" in a name comes back as "_"
    EXPECT_EQ(table.at("old_item")->description, "described");
    auto bytes = d.readItem("old_item");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
    // Opening and reading add no table stream; the first store writes one, and the reopen after
    // close shows that it lists the old item as well as the new one.
    EXPECT_FALSE(d.rootStorage().readElement("__TABLE_OF_CONTENTS__"));
    ASSERT_TRUE(d.storeFile("new", file("n", "new")));
    EXPECT_TRUE(d.rootStorage().readElement("__TABLE_OF_CONTENTS__"));
    // The writer was opened with mode 11, exclusive per the mode table, so it is closed before the
    // second open.
    d.close();
    TCompoundDocument again;
    ASSERT_TRUE(again.open(1, doc));
    EXPECT_TRUE(again.exists("old_item"));
    EXPECT_TRUE(again.exists("new"));
}

TEST_F(StorageTest, NotACompoundFileAndDamagedTables) {
    // The content starts with the PNG signature, so this is an ordinary file and not a compound
    // document.
    const std::string png = file("p.png", "\x89PNG\r\n\x1a\n rest");
    EXPECT_FALSE(TCompoundDocument::isCompoundFile(png));
    TCompoundDocument d;
    EXPECT_FALSE(d.open(1, png));
    // In read mode a path that does not exist is refused, not created.
    EXPECT_FALSE(d.open(1, path("missing.ddm")));
    TCompoundDocument e;
    // Mode 11 creates a missing file, but an existing file that is not a compound document is
    // refused.
    EXPECT_FALSE(e.open(11, png)); // never overwritten as a storage

    ContentTable table;
    std::string error;
    // A valid header, a 4-byte 1 and then a count of 0xFFFFFFFF items with no record bytes after
    // it: reading must fail and leave the output table empty.
    const std::vector<uint8_t> claims = {':', 1, 1, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(readContentTable(claims, table, error));
    EXPECT_TRUE(table.empty());
    // Two records of one name: the first read wins.
    ContentTable two;
    // One item is written to get a valid record, whose bytes are then spliced into a table that
    // claims two records.
    auto a = TContentItem::create("same", kContentStream, false);
    a->description = "first";
    two["same"] = a;
    std::vector<uint8_t> bytes = writeContentTable(two);
    // Keeps the 13-byte table header and sets the count at byte 9 to 2.
    std::vector<uint8_t> doubled(bytes.begin(), bytes.begin() + 13);
    doubled[9] = 2;
    std::vector<uint8_t> record(bytes.begin() + 13, bytes.end());
    doubled.insert(doubled.end(), record.begin(), record.end());
    // The second copy keeps the name "same"; the write below lands 57 bytes from its end (8 for
    // the attribute list, 36, 12 for kind, compression and size, 4, then 3 back), the last byte
    // before the kind field.
    std::vector<uint8_t> second = record;
    second[second.size() - 8 - 36 - 12 - 4 + 3] = 0; // leave it as it is: same name
    doubled.insert(doubled.end(), second.begin(), second.end());
    ContentTable back;
    // Both records parse, but only the first record under a name is kept, so the description is
    // "first".
    EXPECT_TRUE(readContentTable(doubled, back, error)) << error;
    EXPECT_EQ(back.size(), 1u);
    EXPECT_EQ(back.at("same")->description, "first");
}

// Each case passes a mode number and the child flag to translateOpenMode and checks the resulting
// access flags and action.
TEST(StorageModes, TranslationOfTheModesTheProgramUses) {
    using A = StorageAccess::Action;
    struct Case {
        uint32_t mode;
        bool child;
        uint32_t flags;
        A action;
    };
    const Case cases[] = {
        {1, false, 0x20, A::Open},                  // read, deny write
        {11, false, 0x12, A::OpenOrCreate},         // read-write exclusive, open or create
        {4107, false, 0x10022, A::OpenOrCreate},    // transacted: deny write
        {67, true, 0x12, A::Open},                  // child: always exclusive
        {32771, true, 0x4001012, A::CreateReplace}, // temporary child
        {0x12, false, 0x1012, A::CreateReplace},    // truncate
        {0x82, false, 0x12, A::Create},
    };
    for (const Case& c : cases) {
        const StorageAccess a = translateOpenMode(c.mode, c.child);
        // Streaming c.mode into each failure message shows which mode broke.
        EXPECT_TRUE(a.valid) << c.mode;
        EXPECT_EQ(a.flags, c.flags) << c.mode;
        EXPECT_EQ(a.action, c.action) << c.mode;
    }
    // 0x1000 on its own, the bit that 4107 (11 plus 0x1000) adds, gives no valid access.
    EXPECT_FALSE(translateOpenMode(0x1000, false).valid);
}

// A fresh identifier survives both the base32 and the id-text round trips; idToGuid fails on 4
// characters and on 32 'G's, so it checks the characters as well as the length.
TEST(StorageNames, Base32AndIds) {
    const TGUID g = TGUID::create();
    const std::string name = base32Name(g);
    EXPECT_EQ(name.size(), 26u);
    EXPECT_EQ(guidFromBase32(name), g);
    EXPECT_EQ(*idToGuid(guidToId(g)), g);
    EXPECT_FALSE(idToGuid("1234"));
    EXPECT_FALSE(idToGuid(std::string(32, 'G')));

    // A short name is used unchanged as the storage name, and no id is made for it.
    auto shortItem = TContentItem::create("a<b", kContentStream, false);
    EXPECT_EQ(shortItem->storageName(), "a<b"); // short names are kept whatever they hold
    EXPECT_TRUE(shortItem->id.empty());
}

TEST_F(StorageTest, AnIndependentReaderListsTheSameItems) {
    // The olefile package for python3 serves as a second reader of the format; without it the test
    // is skipped, not failed.
    if (std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-olefile is missing";
    const std::string doc = path("ole.ddm");
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(11, doc));
        // The 70000-byte stream and the 4-byte one lie above and below the compound format's
        // 4096-byte small-stream cutoff, so both kinds of storage are read back.
        ASSERT_TRUE(d.storeFile("__IMAGE__", file("i", std::string(70000, 'i'))));
        ASSERT_TRUE(d.storeFile("__MASK__", file("m", "mask")));
    }
    const std::string out = path("listing");
    // The script prints one sorted "path:size" line per entry into a file; the checks require each
    // item with its exact size, and the table stream with any size.
    const std::string cmd = "/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                            "print('\\n'.join(sorted('/'.join(e)+':'+str(o.get_size('/'.join(e))) for e in o.listdir())))\" " +
                            doc + " > " + out;
    // system returns 0 only when the shell command exited with status 0.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string listing = slurp(out);
    EXPECT_NE(listing.find("__IMAGE__:70000"), std::string::npos) << listing;
    EXPECT_NE(listing.find("__MASK__:4"), std::string::npos) << listing;
    EXPECT_NE(listing.find("__TABLE_OF_CONTENTS__:"), std::string::npos) << listing;
}

// Writes of documents fail from a given byte on, for the scope.
struct WriteFault {
    // From byte after on, document writes fail with error; the destructor passes zeros, after
    // which the last store in the test below succeeds.
    WriteFault(uint64_t after, int error) { failDocumentWritesAfter(after, error); }
    ~WriteFault() { failDocumentWritesAfter(0, 0); }
};

// Lowers the file-size limit for the scope: a real write fails with EFBIG.
struct FileSizeLimit {
    // The file-size limit in force before the constructor, put back by the destructor.
    rlimit old{};
    // The SIGXFSZ handler in force before the constructor, put back by the destructor.
    void (*oldHandler)(int);
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process when a write passes the limit; while it is ignored,
        // the write fails with EFBIG instead.
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit l = old;
        // Only the soft limit is lowered, so the destructor can raise it back to the saved value.
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        // The limit is put back before the handler, so no write can pass the lowered limit while
        // the default handler is active.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
};

// Starting from a one-item document, each case tries to add a 200000-byte mask under an injected
// failure and checks the error text, that the document's bytes are unchanged and that the folder
// holds no extra file.
TEST_F(StorageTest, AWriteThatFailsSaysWhyAndLeavesTheDocumentAsItWas) {
    const std::string doc = path("a.ddm");
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(11, doc));
        ASSERT_TRUE(d.storeFile("__IMAGE__", file("img.bin", std::string(20000, 'i'))));
    }
    const std::string before = slurp(doc);
    const std::string mask = file("mask.bin", std::string(200000, 'm'));
    auto folder = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // The listing is taken after mask.bin exists, so any later difference can only come from files
    // the store leaves behind.
    const std::vector<std::string> files = folder();
    struct Case {
        uint64_t after;
        int error;
        const char* reason;
    };
    // The expected reason depends only on the errno; the offset only changes where in the write
    // the failure strikes.
    const Case cases[] = {
        {0, ENOSPC, "cannot write: the disk is full"},       // at the header
        {30000, ENOSPC, "cannot write: the disk is full"},   // in the middle of the new item
        {150000, EDQUOT, "cannot write: the disk is full"},  // a quota is a full disk to its user
        {30000, ENOMEM, "cannot write: out of memory"},
        {30000, EIO, "cannot write: Input/output error"},
    };
    for (const Case& c : cases) {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(kModeRead | kModeWrite | kModeAppend, doc));
        {
            WriteFault fault(c.after, c.error);
            // The fault is lifted at the end of this block while d stays open; the next pass
            // compares the file only after d has been destroyed without the fault.
            EXPECT_FALSE(d.storeFile("__MASK__", mask));
        }
        // lastError is the document path, ": " and the reason.
        EXPECT_EQ(d.lastError(), doc + ": " + c.reason) << c.after;
        EXPECT_EQ(slurp(doc), before) << c.after;
        EXPECT_EQ(folder(), files) << c.after;
    }
    // A write the system itself refuses.
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(kModeRead | kModeWrite | kModeAppend, doc));
        // limit is declared after d, so it is lifted first and d is closed with no limit; the
        // checks after the block show that close did not write the failed item either.
        FileSizeLimit limit(100000);
        EXPECT_FALSE(d.storeFile("__MASK__", mask));
        // 100000 bytes is below the 200000-byte mask, so a real write fails, and strerror(EFBIG)
        // gives "File too large".
        EXPECT_EQ(d.lastError(), doc + ": cannot write: File too large");
    }
    EXPECT_EQ(slurp(doc), before);
    EXPECT_EQ(folder(), files);
    // Without a fault the same store succeeds.
    TCompoundDocument d;
    ASSERT_TRUE(d.open(kModeRead | kModeWrite | kModeAppend, doc));
    ASSERT_TRUE(d.storeFile("__MASK__", mask)) << d.lastError();
    // The whole 200000-byte mask reads back.
    EXPECT_EQ(d.readItem("__MASK__")->size(), 200000u);
}

// The class id set on the root must survive the first commit, then a second commit made by a
// reopen that adds an item, and must be readable by olefile.
TEST_F(StorageTest, TheRootClassIdentifierIsKeptByEveryCommit) {
    const std::string doc = path("c.ddm");
    const StorageClassId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(11, doc));
        // A new document starts with a value-initialized class id.
        EXPECT_EQ(d.rootStorage().classId(), StorageClassId{});
        // Set before the store, whose commit then writes it.
        d.rootStorage().setClassId(id);
        ASSERT_TRUE(d.storeFile("__IMAGE__", file("i", "image")));
    }
    {
        TCompoundDocument d;
        // Read, write and append keep the existing items, as the readItem check at the end shows
        // after this second commit.
        ASSERT_TRUE(d.open(kModeRead | kModeWrite | kModeAppend, doc));
        EXPECT_EQ(d.rootStorage().classId(), id);
        ASSERT_TRUE(d.storeFile("__MASK__", file("m", "mask")));
    }
    TCompoundDocument d;
    ASSERT_TRUE(d.open(kModeRead, doc));
    EXPECT_EQ(d.rootStorage().classId(), id);
    EXPECT_TRUE(d.readItem("__IMAGE__"));
    // In the root entry, where other readers find it.
    if (std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-olefile is missing";
    const std::string out = path("clsid");
    const std::string cmd = "/usr/bin/python3 -c \"import olefile,sys; print(olefile.OleFileIO(sys.argv[1]).root.clsid)\" " +
                            doc + " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // olefile prints the first three groups byte-reversed (bytes 1 2 3 4 as 04030201, 5 6 as 0605,
    // 7 8 as 0807) and the last eight in order, so this string is exactly id.
    EXPECT_EQ(slurp(out), "04030201-0605-0807-090A-0B0C0D0E0F10\n");
}

} // namespace
} // namespace quadrel
