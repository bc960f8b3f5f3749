// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The first family of annotation records that older documents carry inside their tag record. The program
// reads them only to get past them, and writes them only to build test data; it never draws them.

#include "persistence/object_stream.h"
#include "persistence/stream_registry.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quadrel::overlay {

// The 60-byte logical-font record of a caption.
struct TLogFont {
    // Five 4-byte integers, eight single bytes and the 32-byte face name make 60 bytes, the block
    // read takes in one piece.
    static constexpr size_t kSize = 60;
    // weight starts at 400; the other fields are zero until read.
    int32_t height = 0, width = 0, escapement = 0, orientation = 0, weight = 400;
    uint8_t italic = 0, underline = 0, strikeOut = 0, charSet = 0;
    uint8_t outPrecision = 0, clipPrecision = 0, quality = 0, pitchAndFamily = 0;
    // Raw bytes as stored; read adds no terminating zero.
    std::array<char, 32> faceName{};

    void read(ipstream& is);
    void write(opstream& os) const;
    // The defaulted comparison covers every member, face name bytes included.
    friend bool operator==(const TLogFont&, const TLogFont&) = default;
};

// A text label with its own colours and font.
class TCaption : public TStreamableBase {
public:
    static constexpr const char* kStreamName = "TCaption";
    // Version 1 records lack rect; writeFields always writes the version 2 layout.
    static constexpr uint32_t kClassVersion = 2;

    std::string text;
    int32_t valueD = 0;
    int32_t backgroundMode = 0;
    uint32_t textColour = 0;
    uint32_t backgroundColour = 0x00FFFFFF;
    // Keeps its previous value when a version 1 record is read.
    StreamRect rect;
    TLogFont font;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TCaption);
};

// An ordered list of points.
class TPointList : public TStreamableBase {
public:
    static constexpr const char* kStreamName = "TPointList";
    static constexpr uint32_t kClassVersion = 1;

    // Streamed as a 32-bit count followed by the points.
    std::vector<StreamPoint> points;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TPointList);
};

// Base of the family; not registered by itself.
class TGraphObject : public TStreamableBase {
public:
    // With no kStreamName the class is never registered; its fields are reached only as the base
    // part of a derived record.
    static constexpr uint32_t kClassVersion = 2;

    uint32_t key = 0;
    uint32_t foreground = 0;
    uint32_t background = 0x00FFFFFF;
    StreamRect bounds;
    int32_t valueA = 0;
    int32_t thickness = 1;
    int32_t valueB = 0;
    // 2 is also the value readFields assigns for a version 1 record, which lacks the field.
    int32_t valueC = 2;
    std::string text;
    // Streamed as a 32-bit boolean.
    bool shadow = false;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
};

// Shapes whose record is the base fields read with their own class version.
#define QUADREL_PLAIN_GRAPH_OBJECT(Class, Base)                                                                        \
    class Class : public Base {                                                                                        \
    public:                                                                                                            \
        static constexpr const char* kStreamName = #Class;                                                             \
        static constexpr uint32_t kClassVersion = 2;                                                                   \
        QUADREL_FIELD_STREAMER(Class);                                                                                 \
    }

// These five add no fields and no readFields of their own; their record is the TGraphObject fields
// at class version 2.
QUADREL_PLAIN_GRAPH_OBJECT(TGPoint, TGraphObject);
QUADREL_PLAIN_GRAPH_OBJECT(TGLine, TGraphObject);
QUADREL_PLAIN_GRAPH_OBJECT(TGRectangle, TGraphObject);
QUADREL_PLAIN_GRAPH_OBJECT(TGEllipse, TGraphObject);
QUADREL_PLAIN_GRAPH_OBJECT(TGCircle, TGraphObject);

#undef QUADREL_PLAIN_GRAPH_OBJECT

// Derived from TGPoint, but its record holds a TGraphObject base part followed by diameter.
class TGFeretDiameter : public TGPoint {
public:
    static constexpr const char* kStreamName = "TGFeretDiameter";
    static constexpr uint32_t kClassVersion = 1;
    double diameter = 0.0;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGFeretDiameter);
};

// Record: the marker skipped by readLeadingMarker, the TGraphObject part, diameter, then caption.
class TGCaptionFeretDiameter : public TGFeretDiameter {
public:
    static constexpr const char* kStreamName = "TGCaptionFeretDiameter";
    static constexpr uint32_t kClassVersion = 1;
    // Streamed as an object after the shape's own fields.
    TCaption caption;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGCaptionFeretDiameter);
};

class TGCaptionPoint : public TGPoint {
public:
    static constexpr const char* kStreamName = "TGCaptionPoint";
    static constexpr uint32_t kClassVersion = 1;
    TCaption caption;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGCaptionPoint);
};

// Derived from TGLine, yet readFields takes a TGraphObject base part, then arrowValue and head.
class TGArrow : public TGLine {
public:
    static constexpr const char* kStreamName = "TGArrow";
    static constexpr uint32_t kClassVersion = 1;
    int32_t arrowValue = 0;
    // Exactly four points, stored without a count.
    std::array<StreamPoint, 4> head{};

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGArrow);
};

class TGCaptionArrow : public TGArrow {
public:
    static constexpr const char* kStreamName = "TGCaptionArrow";
    static constexpr uint32_t kClassVersion = 1;
    TCaption caption;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGCaptionArrow);
};

// Likewise a TGLine class whose record has a TGraphObject base part, then four marks.
class TGPalmer : public TGLine {
public:
    static constexpr const char* kStreamName = "TGPalmer";
    static constexpr uint32_t kClassVersion = 1;
    std::array<StreamPoint, 4> marks{};

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGPalmer);
};

class TGCaptionLine : public TGLine {
public:
    static constexpr const char* kStreamName = "TGCaptionLine";
    static constexpr uint32_t kClassVersion = 1;
    TCaption caption;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGCaptionLine);
};

// Its readFields does not call TGCaptionLine's: marker, TGLine part, caption, then its own four
// marks.
class TGCaptionPalmer : public TGCaptionLine {
public:
    static constexpr const char* kStreamName = "TGCaptionPalmer";
    static constexpr uint32_t kClassVersion = 1;
    std::array<StreamPoint, 4> marks{};

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGCaptionPalmer);
};

class TGScale : public TGraphObject {
public:
    static constexpr const char* kStreamName = "TGScale";
    // Version 2 adds the fourth entry of values.
    static constexpr uint32_t kClassVersion = 2;
    StreamPoint origin;
    // values[3] is 0 after reading a version 1 record.
    std::array<int32_t, 4> values{};

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGScale);
};

class TGCaptionScale : public TGScale {
public:
    static constexpr const char* kStreamName = "TGCaptionScale";
    static constexpr uint32_t kClassVersion = 1;
    TCaption caption;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGCaptionScale);
};

// A stamp carries a packed device-independent bitmap: information header, colour table and pixel bits,
// with no length prefix, so its length comes from its own header.
class TGStamp : public TGraphObject {
public:
    static constexpr const char* kStreamName = "TGStamp";
    // The bitmap ends where its own header says; nothing else in the stream marks its end.
    static constexpr uint32_t kClassVersion = 1;
    StreamPoint origin;
    bool flag = false;
    uint32_t stampValue = 0;
    // The constructor fills it with a 44-byte 1 x 1 bitmap; readFields replaces it only after a
    // complete read.
    std::vector<uint8_t> dib;

    TGStamp();
    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGStamp);
};

// The length in bytes of the packed bitmap whose header starts `header`, of which `available` bytes are
// known (at least the header itself); 0 when the header is not one of a bitmap.
uint64_t packedDibLength(const uint8_t* header, size_t available);

class TGVector : public TGraphObject {
public:
    static constexpr const char* kStreamName = "TGVector";
    static constexpr uint32_t kClassVersion = 1;
    StreamPoint start;
    // Streamed inline as a count and the points, not as a TPointList object.
    TPointList points;

    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TGVector);
};

#define QUADREL_VECTOR_GRAPH_OBJECT(Class, Base)                                                                       \
    class Class : public Base {                                                                                        \
    public:                                                                                                            \
        static constexpr const char* kStreamName = #Class;                                                             \
        static constexpr uint32_t kClassVersion = 1;                                                                   \
        QUADREL_FIELD_STREAMER(Class);                                                                                 \
    }

// No fields of their own; they are read and written through the TGVector part.
QUADREL_VECTOR_GRAPH_OBJECT(TGArea, TGVector);
QUADREL_VECTOR_GRAPH_OBJECT(TGCircle3pnts, TGVector);
QUADREL_VECTOR_GRAPH_OBJECT(TGAngle, TGVector);

#undef QUADREL_VECTOR_GRAPH_OBJECT

// A vector shape with a caption: the vector part, then the caption.
#define QUADREL_CAPTIONED_GRAPH_OBJECT(Class, Base)                                                                    \
    class Class : public Base {                                                                                        \
    public:                                                                                                            \
        static constexpr const char* kStreamName = #Class;                                                             \
        static constexpr uint32_t kClassVersion = 1;                                                                   \
        TCaption caption;                                                                                              \
        void readFields(ipstream& is, uint32_t version);                                                               \
        void writeFields(opstream& os) const;                                                                          \
        QUADREL_FIELD_STREAMER(Class);                                                                                 \
    }

// TGCaptionArea, TGCaptionCircle3pnts and TGCaptionAngle stream their base as TGVector at version
// 1 rather than as their direct base.
QUADREL_CAPTIONED_GRAPH_OBJECT(TGCaptionVector, TGVector);
QUADREL_CAPTIONED_GRAPH_OBJECT(TGCaptionArea, TGArea);
QUADREL_CAPTIONED_GRAPH_OBJECT(TGCaptionCircle3pnts, TGCircle3pnts);
QUADREL_CAPTIONED_GRAPH_OBJECT(TGCaptionAngle, TGAngle);
QUADREL_CAPTIONED_GRAPH_OBJECT(TGCaptionRect, TGRectangle);
QUADREL_CAPTIONED_GRAPH_OBJECT(TGCaptionCircle, TGCircle);
// TGCaption, unlike TCaption, is a shape: a TGraphObject part, then a TCaption.
QUADREL_CAPTIONED_GRAPH_OBJECT(TGCaption, TGraphObject);

#undef QUADREL_CAPTIONED_GRAPH_OBJECT

// The annotation list: shared pointers, each object held once.
class TPGraphObjectList : public TStreamableBase {
public:
    static constexpr const char* kStreamName = "TPGraphObjectList";
    static constexpr uint32_t kClassVersion = 1;

    // Kept in insertion order; add and readFields let each object pointer appear at most once.
    std::vector<std::shared_ptr<TGraphObject>> objects;

    // Appends unless the list already holds the object.
    bool add(std::shared_ptr<TGraphObject> object);
    // Null results and objects already held are not added.
    void readFields(ipstream& is, uint32_t version);
    void writeFields(opstream& os) const;
    QUADREL_FIELD_STREAMER(TPGraphObjectList);
};

// Registers each streamable class of this family under its stream name;
// registerOverlayStreamClasses calls it.
void registerGraphObjectClasses(StreamClassRegistry& registry);

} // namespace quadrel::overlay
