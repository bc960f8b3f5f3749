// SPDX-License-Identifier: BSD-3-Clause
#include "overlay/graph_objects.h"
#include "overlay/graphical_objects.h"
#include "persistence/object_stream.h"
#include "stream_bytes.h"

#include <gtest/gtest.h>

namespace quadrel::overlay {
namespace {

using quadrel::testing::ByteBuilder;
using quadrel::testing::Bytes;

// The TGraphObject fields as a writer of class version 2 lays them out.
ByteBuilder& graphFields(ByteBuilder& b, uint32_t key, bool withValueC = true) {
    // The values match what PlainShapeLayout and NestedBasePartsOfACaptionedArrow assign:
    // foreground 0xFF, bounds 1,2,3,4, then 10, thickness 2, 11, the text, and shadow true as the
    // word 1. The third word, 0x00FFFFFF, belongs to a field those tests never set, so the writer
    // must emit it unchanged.
    b.u32(key).u32(0x000000FF).u32(0x00FFFFFF).rect(1, 2, 3, 4).i32(10).i32(2).i32(11).str("label").u32(1);
    // Every caller in this file keeps the default, so value C 7 always ends the fields.
    if (withValueC) b.i32(7);
    return b;
}

// Reads one polymorphic pointer from a byte image with ipstream::getPointer and can report the
// stream state, so a caller can tell a failed read from a null result. The buffer and stream are
// local; only the shared_ptr leaves.
template <class T> std::shared_ptr<T> readPointerOf(const Bytes& bytes, int* state = nullptr) {
    MemoryBuffer buffer(bytes);
    ipstream is(&buffer);
    std::shared_ptr<T> p;
    is.getPointer(p);
    if (state) *state = is.state();
    return p;
}

// The expected TGLine record holds the shared fields directly after the class version. Unlike the
// derived records below, it has no base-part version word.
TEST(GraphObjects, PlainShapeLayout) {
    TGLine line;
    line.key = 5;
    line.foreground = 0xFF;
    line.bounds = {1, 2, 3, 4};
    line.valueA = 10;
    line.thickness = 2;
    line.valueB = 11;
    line.text = "label";
    line.shadow = true;
    line.valueC = 7;
    ByteBuilder expected;
    expected.header().begin("TGLine", 2);
    graphFields(expected, 5).end();
    // The comparison is byte for byte, so any change in field order or width fails here.
    EXPECT_EQ(quadrel::testing::writeObject(line), expected.bytes());
}

TEST(GraphObjects, NestedBasePartsOfACaptionedArrow) {
    TGCaptionArrow arrow;
    arrow.key = 9;
    arrow.foreground = 0xFF;
    arrow.bounds = {1, 2, 3, 4};
    arrow.valueA = 10;
    arrow.thickness = 2;
    arrow.valueB = 11;
    arrow.text = "label";
    arrow.shadow = true;
    arrow.valueC = 7;
    arrow.arrowValue = 3;
    arrow.head = {StreamPoint{1, 1}, StreamPoint{2, 2}, StreamPoint{3, 3}, StreamPoint{4, 4}};
    arrow.caption.text = "c";
    ByteBuilder expected;
    expected.header().begin("TGCaptionArrow", 1).u32(1).u32(2); // TGArrow base part v1, its TGraphObject part v2
    // After the shared fields come the arrow's own word 3, then the four head points as eight
    // integers in x, y order: (1,1) to (4,4).
    graphFields(expected, 9).i32(3).i32(1).i32(1).i32(2).i32(2).i32(3).i32(3).i32(4).i32(4);
    // The caption was never touched, so its record holds only the text "c" followed by the values
    // an untouched caption writes.
    expected.begin("TCaption", 2).str("c").i32(0).i32(0).u32(0).u32(0x00FFFFFF).rect(0, 0, 0, 0);
    TLogFont font;
    // The font part comes from TLogFont::write itself, so the expected bytes follow that writer.
    // Only the body is spliced in, and the two end() calls close TCaption and then TCaptionArrow.
    const Bytes fontBytes = quadrel::testing::writeStream([&](opstream& os) { font.write(os); });
    expected.append(quadrel::testing::body(fontBytes)).end().end();
    EXPECT_EQ(quadrel::testing::writeObject(arrow), expected.bytes());

    // Starting at -1 proves that readPointerOf actually stored a state.
    int state = -1;
    // As in the list test below, the byte 2 marks a new object for getPointer. It precedes the
    // written record, taken without its own header.
    auto back = readPointerOf<TGCaptionArrow>(
        ByteBuilder().header().u8(2).append(quadrel::testing::body(expected.bytes())), &state);
    EXPECT_EQ(state, 0);
    ASSERT_NE(back, nullptr);
    // The last head point, the caption text and value C sit in three different nested parts, so
    // all three parts must line up.
    EXPECT_EQ(back->head[3], (StreamPoint{4, 4}));
    EXPECT_EQ(back->caption.text, "c");
    EXPECT_EQ(back->valueC, 7);
}

TEST(GraphObjects, ScaleVersion1HasThreeTrailingWordsVersion2Four) {
    for (uint32_t version : {1u, 2u}) {
        ByteBuilder b;
        // The word 2 after the class name is the TGraphObject base-part version. The scale's
        // fields follow it.
        b.header().u8(2).begin("TGScale", version).u32(2);
        graphFields(b, 1).i32(5).i32(6).i32(100).i32(200).i32(300);
        if (version == 2) b.i32(400);
        b.end();
        int state = -1;
        auto scale = readPointerOf<TGScale>(b, &state);
        EXPECT_EQ(state, 0) << version;
        ASSERT_NE(scale, nullptr);
        EXPECT_EQ(scale->values[2], 300);
        // A version 1 record has only 100, 200, 300 after 5 and 6, so values[3] stays 0 instead of
        // being read from later bytes.
        EXPECT_EQ(scale->values[3], version == 2 ? 400 : 0);
    }
}

TEST(GraphObjects, CaptionVersion1HasNoRectangle) {
    TLogFont font;
    font.height = -12;
    font.faceName = {'A', 'r', 'i', 'a', 'l'};
    const Bytes fontBytes =
        quadrel::testing::body(quadrel::testing::writeStream([&](opstream& os) { font.write(os); }));
    // The font body has a fixed 60 bytes. If TLogFont::write changes, this fails before the
    // caption layouts are checked.
    ASSERT_EQ(fontBytes.size(), 60u);
    const Bytes v1 =
        ByteBuilder().header().begin("TCaption", 1).str("t").i32(1).i32(2).u32(3).u32(4).append(fontBytes).end();
    const Bytes v2 = ByteBuilder()
                         .header()
                         .begin("TCaption", 2)
                         .str("t")
                         .i32(1)
                         .i32(2)
                         .u32(3)
                         .u32(4)
                         .rect(5, 6, 7, 8)
                         .append(fontBytes)
                         .end();
    for (const Bytes& bytes : {v1, v2}) {
        MemoryBuffer buffer(bytes);
        ipstream is(&buffer);
        TCaption caption;
        is.getObject(caption);
        EXPECT_TRUE(is.isGood());
        EXPECT_EQ(caption.font, font);
        // In both versions the fourth word, 4, lands in backgroundColour and the font compares
        // equal. The v2 rectangle 5,6,7,8 is therefore consumed only where it is present.
        EXPECT_EQ(caption.backgroundColour, 4u);
    }
}

TEST(GraphObjects, ListHoldsAnObjectOnceAndSkipsOtherClasses) {
    ByteBuilder b;
    // The count 4 covers the point, the back-reference, the foreign TPointList and the null.
    b.header().begin("TPGraphObjectList", 1).u32(4).u8(2).begin("TGPoint", 2);
    graphFields(b, 1).end();
    b.u8(1).u32(2);                              // back-reference to the point (the list itself is 1)
    b.u8(2).begin("TPointList", 1).u32(0).end(); // not an annotation: null, skipped
    b.u8(0).end();                               // null
    TPGraphObjectList list;
    {
        MemoryBuffer buffer(b.bytes());
        ipstream is(&buffer);
        is.getObject(list);
        EXPECT_TRUE(is.isGood());
    }
    // Of the four entries only the point remains. The back-reference adds no second copy, and the
    // null and the TPointList are dropped.
    ASSERT_EQ(list.objects.size(), 1u);
    EXPECT_EQ(list.objects[0]->key, 1u);
    EXPECT_EQ(list.objects[0].use_count(), 1); // the stream is gone; the list alone owns it
}

TEST(GraphObjects, LegacyStreamHasNoBasePartVersions) {
    // Without a header a derived class reads its base fields with version 0: no value C, which becomes 2.
    ByteBuilder b;
    // A legacy record starts with begin8 and no stream header. Its shared fields use 16-bit words,
    // a short string and no value C.
    b.begin8("TGArrow").u32(3).u32(0).u32(0).rect(0, 0, 5, 5).u16(1).u16(1).u16(1).str8("x").u32(0);
    b.u16(9); // the arrow's own word
    for (int i = 0; i < 8; ++i)
        b.i32(i);
    b.end();
    MemoryBuffer buffer(b.bytes());
    ipstream is(&buffer);
    TGArrow arrow;
    is.getObject(arrow);
    EXPECT_TRUE(is.isGood());
    EXPECT_EQ(arrow.key, 3u);
    EXPECT_EQ(arrow.valueC, 2);
    EXPECT_EQ(arrow.arrowValue, 9);
    // The eight integers 0 to 7 fill the head as (0,1), (2,3), (4,5), (6,7), so head[3] is (6,7).
    // The arrow's own word 9 must therefore be read as 16 bits.
    EXPECT_EQ(arrow.head[3], (StreamPoint{6, 7}));
}

TEST(GraphObjects, VectorPointsAreCheckedAgainstTheData) {
    ByteBuilder b;
    b.header().begin("TGArea", 1).u32(2);
    // After the shared fields, a count of 0x10000000 is followed by only two integers. The reader
    // must fail rather than take those points.
    graphFields(b, 1).i32(0).i32(0).u32(0x10000000).i32(1).i32(1);
    MemoryBuffer buffer(b.bytes());
    ipstream is(&buffer);
    TGArea area;
    is.getObject(area);
    EXPECT_EQ(is.state(), pstream::fail);
    // On failure no partial point list is kept.
    EXPECT_TRUE(area.points.points.empty());
}

// A stamp's bitmap has no length prefix: the reader must find its end from the header, so the object after
// it is read correctly.
TEST(GraphObjects, StampBitmapLengthComesFromItsHeader) {
    struct Dib {
        const char* what;
        Bytes bytes;
    };
    // Builds a 40-byte Windows BITMAPINFOHEADER: size, width, height, one plane, bit count,
    // compression, image size, two resolutions, colours used and important colours.
    auto info = [](int32_t w, int32_t h, uint16_t bits, uint32_t compression, uint32_t used, uint32_t sizeImage = 0) {
        return ByteBuilder()
            .u32(40)
            .i32(w)
            .i32(h)
            .u16(1)
            .u16(bits)
            .u32(compression)
            .u32(sizeImage)
            .u32(0)
            .u32(0)
            .u32(used)
            .u32(0);
    };
    // Worked lengths: 3 pixels of 8 bits pad to 4 bytes per row, so 2 rows make 8 after a
    // 256-entry palette. Colours used 4 shrinks the palette to 16 bytes. Bit fields add three mask
    // words. RLE takes its 6 bytes from the image size. The 12-byte core header has 3-byte palette
    // entries, and its 9 one-bit pixels pad to a 4-byte row.
    const Dib dibs[] = {
        {"8-bit, full palette, 3 x 2", info(3, 2, 8, 0, 0).append(Bytes(256 * 4, 0x11)).append(Bytes(2 * 4, 0x22))},
        {"8-bit, 4 colours used, top-down", info(5, -1, 8, 0, 4).append(Bytes(16, 0x11)).append(Bytes(8, 0x22))},
        {"16-bit bit fields", info(2, 2, 16, 3, 0).u32(0xF800).u32(0x07E0).u32(0x001F).append(Bytes(8, 0x33))},
        {"32-bit, 1 x 1", info(1, 1, 32, 0, 0).u32(0xFF00FF00)},
        {"compressed: its own size", info(10, 10, 8, 1, 2, 6).append(Bytes(8, 0)).append(Bytes(6, 0x44))},
        {"core header, 1-bit, 9 x 1", ByteBuilder().u32(12).u16(9).u16(1).u16(1).u16(1).append(Bytes(6, 0)).u32(0)},
    };
    for (const Dib& d : dibs) {
        TGStamp stamp;
        stamp.dib = d.bytes;
        TPGraphObjectList list;
        list.add(std::make_shared<TGStamp>(stamp));
        // The point after the stamp is read only if the stamp's bitmap length was measured
        // exactly. Its key shows whether it was.
        auto after = std::make_shared<TGPoint>();
        after->key = 0xC0FFEE;
        list.add(after);
        const Bytes written = quadrel::testing::writeObject(list);
        MemoryBuffer buffer(written);
        ipstream is(&buffer);
        TPGraphObjectList back;
        is.getObject(back);
        EXPECT_TRUE(is.isGood()) << d.what;
        ASSERT_EQ(back.objects.size(), 2u) << d.what;
        EXPECT_EQ(std::static_pointer_cast<TGStamp>(back.objects[0])->dib, d.bytes) << d.what;
        EXPECT_EQ(back.objects[1]->key, 0xC0FFEEu) << d.what;
    }
}

TEST(GraphObjects, DamagedStampBitmapsFail) {
    auto header = [](uint32_t size, int32_t w, int32_t h, uint16_t bits) {
        // Apart from the given size, width, height and bit count, every header field is zero.
        return ByteBuilder().u32(size).i32(w).i32(h).u16(1).u16(bits).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
    };
    const Bytes cases[] = {
        ByteBuilder().u32(7),                   // header size below any header
        ByteBuilder().u32(0xFFFFFFF0),          // header size beyond the data
        header(40, -3, 2, 24),                  // negative width
        header(40, 0x7FFFFFFF, 0x7FFFFFFF, 32), // bits far beyond the data
        header(40, 4, 4, 0),                    // no bit count
        header(40, 4, 4, 24).u32(0),            // bits cut short
    };
    for (const Bytes& dib : cases) {
        ByteBuilder b;
        b.header().begin("TGStamp", 1).u32(2);
        // The four words before the bitmap are the stamp's own fields, all zero here.
        graphFields(b, 1).i32(0).i32(0).u32(0).u32(0).append(dib);
        MemoryBuffer buffer(b.bytes());
        ipstream is(&buffer);
        TGStamp stamp;
        // A failed read must leave the stamp's bitmap as it was, not partly filled.
        const Bytes before = stamp.dib;
        is.getObject(stamp);
        EXPECT_EQ(is.state(), pstream::fail);
        EXPECT_EQ(stamp.dib, before);
    }
}

TEST(GraphicalObjects, CaptionBaseMarker) {
    // Written as an object of its own, a caption stores only its own fields (marker 1).
    Caption caption;
    caption.bounds = {1, 2, 3, 4};
    caption.text = "hi";
    const Bytes written = quadrel::testing::writeObject(caption);
    // The offset works out to 5+1+4+7+4 = 21.
    EXPECT_EQ(written[5 + 1 + 4 + 7 + 4], 1); // header, "[", length, "Caption", version, then the marker
    MemoryBuffer buffer(written);
    ipstream is(&buffer);
    Caption back;
    is.getObject(back);
    EXPECT_TRUE(is.isGood());
    EXPECT_EQ(back.text, "hi");
    EXPECT_EQ(back.bounds, StreamRect{}); // the base fields were not stored
}

TEST(GraphicalObjects, CaptionWithItsBaseAddsATableEntry) {
    TLogFont font;
    const Bytes fontBytes =
        quadrel::testing::body(quadrel::testing::writeStream([&](opstream& os) { font.write(os); }));
    const Bytes in = ByteBuilder()
                         .header()
                         .begin("TPGraphicsObjectList", 1) // entry 1
                         .u32(4)
                         .u8(2)
                         .begin("CaptionedRectangle", 1) // entry 2
                         .u8(2)
                         .u32(1) // and entry 3 for its embedded base
                         .rect(1, 2, 3, 4)
                         .i32(30)
                         .i32(10)
                         .i32(20)
                         .u32(0x123456)
                         .str("t")
                         .i32(0)
                         .i32(0)
                         .u32(0)
                         .u32(0)
                         .append(fontBytes)
                         .end()
                         .u8(1)
                         .u32(3) // the embedded base counts: same object, held once
                         .u8(2)
                         .begin("Line", 1) // entry 4
                         .rect(0, 0, 9, 9)
                         .i32(0)
                         .i32(0)
                         .i32(0)
                         .u32(0)
                         .end()
                         .u8(1)
                         .u32(4)
                         .end();
    MemoryBuffer buffer(in);
    ipstream is(&buffer);
    TPGraphicsObjectList list;
    is.getObject(list);
    EXPECT_TRUE(is.isGood());
    // Entry 3 exists only because the embedded base is stored as its own object. A later
    // back-reference can then point at it.
    EXPECT_EQ(is.readObjectCount(), 5u); // the null at 0 and four entries
    // Four list elements are read, but two of them are back-references to objects already held,
    // leaving two.
    ASSERT_EQ(list.objects.size(), 2u);
    auto captioned = std::dynamic_pointer_cast<CaptionedRectangle>(list.objects[0]);
    ASSERT_NE(captioned, nullptr);
    EXPECT_EQ(captioned->bounds, (StreamRect{1, 2, 3, 4}));
    // The first words after the rectangle go to value C, so 30 reads back as valueC. The word
    // 0x123456 reads back as colour.
    EXPECT_EQ(captioned->valueC, 30);
    EXPECT_EQ(captioned->colour, 0x123456u);
    EXPECT_NE(std::dynamic_pointer_cast<Line>(list.objects[1]), nullptr);
}

TEST(GraphicalObjects, LookUpTableCounts) {
    auto table = [](uint32_t count, size_t present) {
        ByteBuilder b;
        // The word 1 is the base-part version, and the four values after the rectangle are base
        // fields. The 5 is the table's own word, followed by the colour count.
        b.header().begin("TLookUpTable", 1).u32(1).rect(0, 0, 1, 1).i32(0).i32(0).i32(0).u32(0).i32(5).u32(count);
        for (size_t i = 0; i < present; ++i)
            b.u32(uint32_t(i));
        return b.end();
    };
    // A count of 65536 fails even with every entry present, so the reader limits the count
    // regardless of the data. A count of 10 with only 2 entries fails for lack of data.
    for (auto [count, present, good] : {std::tuple{0u, size_t(0), true}, std::tuple{3u, size_t(3), true},
                                        std::tuple{65536u, size_t(65536), false}, std::tuple{10u, size_t(2), false}}) {
        const Bytes bytes = table(count, present);
        MemoryBuffer buffer(bytes);
        ipstream is(&buffer);
        TLookUpTable lut;
        is.getObject(lut);
        EXPECT_EQ(is.isGood(), good) << count;
        // On failure the colours stay empty rather than partly read.
        EXPECT_EQ(lut.colours.size(), good ? count : 0u) << count;
    }
}

// Populated records of every class survive a write and a read: the second write gives the same bytes.
TEST(OverlayRecords, PopulatedListsRoundTrip) {
    TPGraphObjectList first;
    auto fill = [](TGraphObject& o, uint32_t key) {
        o.key = key;
        o.foreground = 0x102030;
        o.bounds = {-1, -2, 30, 40};
        o.thickness = 3;
        o.text = "shape " + std::to_string(key);
        o.shadow = true;
        o.valueC = 5;
    };
    std::vector<std::shared_ptr<TGraphObject>> all = {std::make_shared<TGPoint>(),
                                                      std::make_shared<TGLine>(),
                                                      std::make_shared<TGRectangle>(),
                                                      std::make_shared<TGEllipse>(),
                                                      std::make_shared<TGCircle>(),
                                                      std::make_shared<TGScale>(),
                                                      std::make_shared<TGArrow>(),
                                                      std::make_shared<TGPalmer>(),
                                                      std::make_shared<TGStamp>(),
                                                      std::make_shared<TGVector>(),
                                                      std::make_shared<TGArea>(),
                                                      std::make_shared<TGCircle3pnts>(),
                                                      std::make_shared<TGAngle>(),
                                                      std::make_shared<TGFeretDiameter>(),
                                                      std::make_shared<TGCaption>(),
                                                      std::make_shared<TGCaptionPoint>(),
                                                      std::make_shared<TGCaptionLine>(),
                                                      std::make_shared<TGCaptionArrow>(),
                                                      std::make_shared<TGCaptionPalmer>(),
                                                      std::make_shared<TGCaptionRect>(),
                                                      std::make_shared<TGCaptionCircle>(),
                                                      std::make_shared<TGCaptionVector>(),
                                                      std::make_shared<TGCaptionArea>(),
                                                      std::make_shared<TGCaptionCircle3pnts>(),
                                                      std::make_shared<TGCaptionAngle>(),
                                                      std::make_shared<TGCaptionScale>(),
                                                      std::make_shared<TGCaptionFeretDiameter>()};
    // Keys start at 1 in list order, so objects[5], the TGScale, has key 6 and the text "shape 6".
    uint32_t key = 1;
    for (auto& o : all) {
        fill(*o, key++);
        // Objects that cast to TGVector get two points, and scales get four values, so those
        // variable parts are also written and read.
        if (auto v = std::dynamic_pointer_cast<TGVector>(o)) v->points.points = {{1, 2}, {3, 4}};
        if (auto s = std::dynamic_pointer_cast<TGScale>(o)) s->values = {1, 2, 3, 4};
        first.add(o);
    }
    const Bytes a = quadrel::testing::writeObject(first);
    MemoryBuffer buffer(a);
    ipstream is(&buffer);
    TPGraphObjectList second;
    is.getObject(second);
    ASSERT_TRUE(is.isGood());
    ASSERT_EQ(second.objects.size(), all.size());
    // Writing the read list again must give the same bytes. Any field the reader drops or
    // misplaces shows up as a difference.
    EXPECT_EQ(quadrel::testing::writeObject(second), a);
    EXPECT_EQ(second.objects[5]->text, "shape 6");

    TPGraphicsObjectList graphics;
    auto lut = std::make_shared<TLookUpTable>();
    lut->colours = {1, 2, 3};
    auto arrow = std::make_shared<Arrow>();
    arrow->headSize = 2.5;
    auto caption = std::make_shared<CaptionedEllipse>();
    caption->text = "e";
    for (std::shared_ptr<GraphicalObject> o : std::initializer_list<std::shared_ptr<GraphicalObject>>{
             std::make_shared<Line>(), arrow, std::make_shared<TRectangle>(), lut, std::make_shared<TEllipse>(),
             std::make_shared<Caption>(), std::make_shared<CaptionedRectangle>(), caption,
             std::make_shared<TFilledRectangle>(), std::make_shared<TFilledEllipse>()}) {
        o->colour = 0xABCDEF;
        graphics.add(o);
    }
    // Adding an object the list already holds leaves it at ten entries. The second add does not
    // append.
    graphics.add(arrow); // already held
    EXPECT_EQ(graphics.objects.size(), 10u);
    const Bytes g = quadrel::testing::writeObject(graphics);
    MemoryBuffer gb(g);
    ipstream gs(&gb);
    TPGraphicsObjectList graphicsBack;
    gs.getObject(graphicsBack);
    ASSERT_TRUE(gs.isGood());
    EXPECT_EQ(graphicsBack.objects.size(), 10u);
    // The graphics list must round-trip byte for byte too, including the look-up table's colours
    // and the arrow's head size.
    EXPECT_EQ(quadrel::testing::writeObject(graphicsBack), g);
}

} // namespace
} // namespace quadrel::overlay
