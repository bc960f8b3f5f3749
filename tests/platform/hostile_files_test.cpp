// SPDX-License-Identifier: BSD-3-Clause
// Files that are not what they claim: pipes in place of pictures and documents, links in place of
// outputs, pictures cut short. Nothing may block, and nothing may be read or written but what is meant.
#include "document/quadrel_doc.h"
#include "document/ddm_layout.h"
#include "persistence/storage_document.h"
#include "platform/codec_jpeg.h"
#include "platform/codec_limits.h"
#include "platform/image_file.h"
#include "platform/image_source.h"
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quadrel {
namespace {

namespace fs = std::filesystem;

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("quadrel-hostile-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        // A call that blocks ends the test program instead of hanging the suite.
        alarm(60);
    }
    void TearDown() override {
        alarm(0);
        fs::remove_all(m_dir);
    }
    std::string path(const std::string& name) const { return (m_dir / name).string(); }
    fs::path m_dir;
};

std::string readAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(HostileFiles, PipesAreRefusedWithoutBlocking) {
    const std::string fifo = path("pipe.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    DecodedImage img;
    const DecodeResult r = readImageFile(fifo, {}, img);
    EXPECT_EQ(r.failure, DecodeFailure::Unreadable);
    EXPECT_EQ(r.error, "not a regular file");
    EXPECT_FALSE(TCompoundDocument::isCompoundFile(fifo));
    EXPECT_FALSE(isDdmDocument(fifo));

    CQuadrelDoc doc;
    std::string error;
    EXPECT_FALSE(doc.OnOpenDocument(fifo, error));
    ASSERT_TRUE(doc.OpenImageFile(path("none.tif"), {}).failure == DecodeFailure::Unreadable);

    // As outputs: refused, not written into.
    const std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_FALSE(writeFileReplacing(fifo, bytes, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    DecodedImage picture;
    picture.picture = createGrey8(8, 8);
    ASSERT_TRUE(doc.OpenDecoded(picture, "tiny", error));
    ASSERT_EQ(mkfifo(path("out.ddm").c_str(), 0600), 0);
    EXPECT_FALSE(doc.OnSaveDocument(path("out.ddm"), error));
    EXPECT_TRUE(fs::is_fifo(path("out.ddm")));
}

TEST_F(HostileFiles, LinksKeepPointingAtTheFileTheyReplace) {
    // An image written through a link, and a document saved through one: the link stays a link and the
    // file it points to holds the new content; nothing else appears in either folder.
    fs::create_directories(m_dir / "real");
    const std::string real = path("real/picture.png");
    std::ofstream(real) << "old";
    fs::create_symlink(real, path("link.png"));
    BitmapPtr grey = createGrey8(16, 12);
    ASSERT_TRUE(saveImage(*grey, path("link.png")));
    EXPECT_TRUE(fs::is_symlink(path("link.png")));
    std::string error;
    DecodedImage back;
    EXPECT_TRUE(readImageFile(real, {}, back).ok());

    CQuadrelDoc doc;
    DecodedImage picture;
    picture.picture = createGrey8(16, 12);
    for (int y = 4; y < 8; ++y)
        for (int x = 4; x < 8; ++x) picture.picture->row(y)[x] = 200;
    ASSERT_TRUE(doc.OpenDecoded(picture, "tiny", error));
    ASSERT_TRUE(doc.ManualThreshold(100, 255));
    const std::string realDoc = path("real/analysis.ddm");
    fs::create_symlink("real/analysis.ddm", path("analysis.ddm")); // relative, dangling until the save
    ASSERT_TRUE(doc.OnSaveDocument(path("analysis.ddm"), error)) << error;
    EXPECT_TRUE(fs::is_symlink(path("analysis.ddm")));
    EXPECT_TRUE(isDdmDocument(realDoc));
    ASSERT_TRUE(doc.OnSaveDocument(path("analysis.ddm"), error)) << error; // and once more over it
    EXPECT_TRUE(fs::is_symlink(path("analysis.ddm")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_dir / "real")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"analysis.ddm", "picture.png"}));
}

TEST_F(HostileFiles, AReplacementLeavesNothingWhenNotCommitted) {
    std::ofstream(path("kept.tif")) << "old content";
    chmod(path("kept.tif").c_str(), 0640);
    {
        ReplacementFile f;
        std::string error;
        ASSERT_TRUE(f.open(path("kept.tif"), error)) << error;
        ASSERT_EQ(write(f.fd(), "new", 3), 3);
        // Dropped without a commit: the way a failed write or an exception leaves it.
    }
    EXPECT_EQ(readAll(path("kept.tif")), "old content");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator{}), 1);
    ReplacementFile f;
    std::string error;
    ASSERT_TRUE(f.open(path("kept.tif"), error));
    ASSERT_EQ(write(f.fd(), "new", 3), 3);
    ASSERT_TRUE(f.commit(error)) << error;
    EXPECT_EQ(readAll(path("kept.tif")), "new");
    EXPECT_EQ(fs::status(path("kept.tif")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(HostileFiles, JpegsCutShortAreErrors) {
    BitmapPtr colour = Bitmap::create(64, 48, PixelFormat::Argb32);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) colour->row32(y)[x] = 0xFF000000u | static_cast<uint32_t>(x * 4) << 16 | static_cast<uint32_t>(y * 5) << 8;
    std::vector<uint8_t> jpeg;
    std::string error;
    ASSERT_TRUE(encodeJpeg(*colour, jpeg, error, 90));
    ASSERT_TRUE(decodeJpeg(jpeg, error));
    for (double part : {0.25, 0.5, 0.9}) {
        const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * part));
        error.clear();
        EXPECT_FALSE(decodeJpeg(cut, error)) << part;
        EXPECT_NE(error.find("ends before"), std::string::npos) << part << ": " << error;
    }
}

TEST_F(HostileFiles, PngFilesAreReadInPiecesAsTheyAreInMemory) {
    // A PNG file is decoded as it is read, a piece at a time: whole, it gives the picture the same bytes
    // give in memory; cut anywhere, an error, never a partial picture.
    BitmapPtr colour = Bitmap::create(300, 700, PixelFormat::Argb32);
    uint32_t noise = 12345; // pixels that do not compress, so that the file spans several pieces
    for (int y = 0; y < 700; ++y)
        for (int x = 0; x < 300; ++x) {
            noise = noise * 1664525u + 1013904223u;
            colour->row32(y)[x] = 0xFF000000u | (noise >> 8);
        }
    ASSERT_TRUE(saveImage(*colour, path("whole.png")));
    std::ifstream in(path("whole.png"), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(bytes.size(), size_t{300000}); // more than one piece
    DecodedImage fromFile, fromMemory;
    ASSERT_TRUE(readImageFile(path("whole.png"), {}, fromFile).ok());
    ASSERT_TRUE(readImageMemory(bytes, {}, fromMemory).ok());
    ASSERT_EQ(fromFile.picture->width(), 300);
    for (int y = 0; y < 700; ++y)
        ASSERT_EQ(std::memcmp(fromFile.picture->row32(y), fromMemory.picture->row32(y), 300 * 4), 0) << y;
    for (size_t cut : {size_t{20}, size_t{40}, bytes.size() / 3, bytes.size() - 300000, bytes.size() - 13}) {
        std::ofstream(path("cut.png"), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(cut));
        DecodedImage img;
        const DecodeResult r = readImageFile(path("cut.png"), {}, img);
        EXPECT_FALSE(r.ok()) << cut;
        EXPECT_FALSE(img.picture) << cut;
        EXPECT_NE(r.error.find("PNG"), std::string::npos) << cut << ": " << r.error;
    }
}

TEST_F(HostileFiles, PicturesBeyondThePixelLimitAreRefusedBeforeDecoding) {
    // Every decoder asks before it allocates; the message says how to go beyond the limit.
    BitmapPtr grey = createGrey8(20, 20);
    std::string error;
    for (const char* name : {"p.png", "p.tif", "p.bmp", "p.jpg"}) ASSERT_TRUE(saveImage(*grey, path(name))) << name;
    setMaxPixels(399);
    for (const char* name : {"p.png", "p.tif", "p.bmp", "p.jpg"}) {
        DecodedImage img;
        const DecodeResult r = readImageFile(path(name), {}, img);
        EXPECT_FALSE(r.ok()) << name;
        EXPECT_NE(r.error.find("more than the limit of 399 pixels; raise it with --max-pixels"), std::string::npos)
            << name << ": " << r.error;
    }
    setMaxPixels(400);
    for (const char* name : {"p.png", "p.tif", "p.bmp", "p.jpg"}) {
        DecodedImage img;
        EXPECT_TRUE(readImageFile(path(name), {}, img).ok()) << name;
    }
    setMaxPixels(kDefaultMaxPixels);
}

TEST_F(HostileFiles, TiffsThatDoNotOpenLeaveNoDescriptorOpen) {
    // A batch of thousands of damaged files must not run out of descriptors half way.
    auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const std::vector<std::pair<const char*, std::string>> files = {
        {"first directory outside the file", std::string("II*\0\xff\xff\xff\x7f", 8)},
        {"header only", std::string("MM\0*", 4)},
        {"BigTIFF header cut short", std::string("II+\0\x08\0\0\0", 8)},
    };
    const auto before = openDescriptors();
    for (const auto& [name, bytes] : files) {
        std::ofstream(path("bad.tif"), std::ios::binary | std::ios::trunc) << bytes;
        for (int i = 0; i < 20; ++i) {
            DecodedImage img;
            EXPECT_FALSE(readImageFile(path("bad.tif"), {}, img).ok()) << name;
        }
        EXPECT_EQ(openDescriptors(), before) << name;
    }
}

} // namespace
} // namespace quadrel
