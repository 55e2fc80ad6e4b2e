// The committed lamp pictures and icons, as the tool loads them.
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The macro has to expand to a string literal, since it is joined to "/resources" at compile time.
// The tests read the files from the source tree through this path.
const std::string kResources = ATUALIZA_SOURCE_DIR "/resources";
constexpr int kWidth = 17;
constexpr int kHeight = 16;
constexpr const char* kLamps[] = {"led_grey.bmp", "led_red.bmp", "led_yellow.bmp", "led_green.bmp"};

// First and last column of the disc in each row, row 0 on top.
constexpr std::array<std::array<int, 2>, kHeight> kSpans = {{{6, 9},
                                                             {4, 12},
                                                             {3, 13},
                                                             {2, 14},
                                                             {1, 15},
                                                             {1, 15},
                                                             {0, 15},
                                                             {0, 16},
                                                             {0, 16},
                                                             {0, 15},
                                                             {1, 15},
                                                             {1, 15},
                                                             {1, 14},
                                                             {2, 14},
                                                             {3, 13},
                                                             {4, 11}}};

// Both ends belong to the disc: row 0 covers columns 6 to 9, four pixels. The row indexes kSpans
// unchecked, so it must lie between 0 and 15.
bool InDisc(int row, int column) {
    return column >= kSpans[row][0] && column <= kSpans[row][1];
}

struct Rgb {
    int r;
    int g;
    int b;
    bool operator==(const Rgb&) const = default;
};

// GoogleTest picks this operator up when an EXPECT_EQ on two colours fails, and so prints channel
// values instead of raw object bytes.
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << '(' << c.r << ',' << c.g << ',' << c.b << ')';
}

const Rgb kWhite{255, 255, 255};

Rgb At(const QImage& image, int row, int column) {
    // QImage::pixel takes x before y, the reverse of this function's row and column. Swapping them
    // would still compile and would read the picture transposed.
    const QRgb pixel = image.pixel(column, row);
    return {qRed(pixel), qGreen(pixel), qBlue(pixel)};
}

// A file that is absent or can't be decoded gives a null image, not an exception. Callers
// therefore assert isNull() is false before they read pixels.
QImage Load(const std::string& name) {
    return QImage(QString::fromStdString(kResources + "/" + name));
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    // A file that can't be opened yields an empty vector, which the size assertions in the callers
    // turn into a test failure.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::uint32_t Le(const std::vector<std::uint8_t>& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    // Starts at the highest byte, which is the last one in a little-endian field. For the size
    // field 76 03 00 00 (hex) the value goes 0, 0, 3, 0x376 = 886. `count` may be at most 4, or
    // the upper bytes are shifted out; at() throws when the field runs past the end.
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | bytes.at(at + i);
    }
    return value;
}

std::uint32_t Be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    // The first byte is widened to unsigned before its shift: as a promoted int, a value of 0x80
    // or more would reach the sign bit. The other three stay below 2^24 and fit in an int.
    return std::uint32_t(bytes.at(at)) << 24 | bytes.at(at + 1) << 16 | bytes.at(at + 2) << 8 |
           bytes.at(at + 3);
}

TEST(Lamps, AreUncompressed24BitBottomUpBmps) {
    for (const char* name : kLamps) {
        SCOPED_TRACE(name);
        const auto bytes = ReadBytes(kResources + "/" + name);
        constexpr std::uint32_t kRowBytes = 52; // 17 pixels * 3 bytes, padded to 4
        // 54 header bytes plus 52 * 16 pixel bytes make 886. This is an ASSERT because the lines
        // below index the vector without a bounds check.
        ASSERT_EQ(bytes.size(), 54u + kRowBytes * kHeight);
        EXPECT_EQ(bytes[0], 'B');
        EXPECT_EQ(bytes[1], 'M');
        EXPECT_EQ(Le(bytes, 2, 4), bytes.size());
        EXPECT_EQ(Le(bytes, 10, 4), 54u); // pixels right after the headers
        EXPECT_EQ(Le(bytes, 14, 4), 40u); // BITMAPINFOHEADER
        EXPECT_EQ(Le(bytes, 18, 4), 17u); // width
        EXPECT_EQ(Le(bytes, 22, 4), 16u); // height, positive: bottom-up
        EXPECT_EQ(Le(bytes, 26, 2), 1u);  // planes
        EXPECT_EQ(Le(bytes, 28, 2), 24u); // bits per pixel
        EXPECT_EQ(Le(bytes, 30, 4), 0u);  // BI_RGB
        // Bottom row first: its first pixel is the white bottom-left corner.
        EXPECT_EQ(bytes[54], 255);
        EXPECT_EQ(bytes[55], 255);
        EXPECT_EQ(bytes[56], 255);

        // The raw header has been checked by now; this second load confirms that Qt reads the same
        // file with the same dimensions and without alpha.
        const QImage image = Load(name);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), kWidth);
        EXPECT_EQ(image.height(), kHeight);
        EXPECT_FALSE(image.hasAlphaChannel());
    }
}

TEST(Lamps, ShareOneDiscOnWhite) {
    for (const char* name : kLamps) {
        SCOPED_TRACE(name);
        const QImage image = Load(name);
        ASSERT_FALSE(image.isNull());
        int disc = 0;
        int white = 0;
        for (int row = 0; row < kHeight; ++row) {
            for (int column = 0; column < kWidth; ++column) {
                const bool isWhite = At(image, row, column) == kWhite;
                // Works in both directions: a white pixel inside the disc fails just as a coloured
                // one outside it does.
                EXPECT_EQ(isWhite, !InDisc(row, column)) << "row " << row << " column " << column;
                (isWhite ? white : disc) += 1;
            }
        }
        // 209 is the sum of the widths in kSpans, and 209 + 63 = 272 = 17 * 16 accounts for the
        // whole picture.
        EXPECT_EQ(disc, 209);
        EXPECT_EQ(white, 63);
    }
}

// The eleven colours belong to rows 3 to 13, so row - 3 is the index: row 3 expects {130, 33, 33}
// in the red lamp and row 13 expects {255, 104, 104}.
TEST(Lamps, BodyBandsDownTheMiddle) {
    const std::array<Rgb, 11> red = {{{130, 33, 33},
                                      {148, 37, 37},
                                      {165, 41, 41},
                                      {183, 46, 46},
                                      {202, 56, 56},
                                      {221, 67, 67},
                                      {239, 76, 76},
                                      {250, 85, 85},
                                      {255, 92, 92},
                                      {255, 98, 98},
                                      {255, 104, 104}}};
    const std::array<Rgb, 11> yellow = {{{135, 138, 31},
                                         {156, 158, 36},
                                         {174, 175, 41},
                                         {194, 195, 49},
                                         {214, 215, 64},
                                         {231, 232, 80},
                                         {245, 246, 95},
                                         {253, 253, 111},
                                         {255, 255, 122},
                                         {255, 255, 131},
                                         {255, 255, 141}}};
    const QImage redImage = Load("led_red.bmp");
    const QImage yellowImage = Load("led_yellow.bmp");
    ASSERT_FALSE(redImage.isNull());
    ASSERT_FALSE(yellowImage.isNull());
    // The centre of columns 0 to 16.
    constexpr int kMiddle = 8;
    for (int row = 3; row <= 13; ++row) {
        EXPECT_EQ(At(redImage, row, kMiddle), red[row - 3]) << "row " << row;
        EXPECT_EQ(At(yellowImage, row, kMiddle), yellow[row - 3]) << "row " << row;
    }
}

TEST(Lamps, RedRimIsLightGrey) {
    const QImage image = Load("led_red.bmp");
    ASSERT_FALSE(image.isNull());
    for (int row = 0; row < kHeight; ++row) {
        // Iterates over the two numbers of the span, not over the columns between them: in row 0
        // it visits columns 6 and 9.
        for (const int column : kSpans[row]) {
            const Rgb c = At(image, row, column);
            for (const int channel : {c.r, c.g, c.b}) {
                EXPECT_GE(channel, 145) << "row " << row << " column " << column;
                EXPECT_LE(channel, 195) << "row " << row << " column " << column;
            }
            // Limits the red tint of the rim. A pixel of (180, 170, 168) still passes with a
            // difference of exactly 12.
            EXPECT_LE(c.r - std::min(c.g, c.b), 12) << "row " << row << " column " << column;
        }
    }
}

// Green is the red lamp with its red and green channels exchanged, so {130, 33, 33} becomes {33,
// 130, 33}. Grey repeats the red channel three times, here {130, 130, 130}, apart from the
// exceptions handled below. A change to the red picture therefore requires the other two to change
// with it.
TEST(Lamps, GreenAndGreyComeFromRed) {
    const QImage red = Load("led_red.bmp");
    const QImage green = Load("led_green.bmp");
    const QImage grey = Load("led_grey.bmp");
    ASSERT_FALSE(red.isNull() || green.isNull() || grey.isNull());
    for (int row = 0; row < kHeight; ++row) {
        for (int column = 0; column < kWidth; ++column) {
            SCOPED_TRACE(::testing::Message() << "row " << row << " column " << column);
            const Rgb r = At(red, row, column);
            // The parentheses keep the macro from taking the commas inside the braces as argument
            // separators.
            EXPECT_EQ(At(green, row, column), (Rgb{r.g, r.r, r.b}));
            Rgb expected{r.r, r.r, r.r};
            // A single pixel of the grey lamp that doesn't follow the red channel. It is tested
            // first, so the rule for fully red pixels can't apply to it.
            if (row == 6 && column == 3) {
                expected = {174, 168, 217};
            } else if (InDisc(row, column) && r.r == 255) {
                // InDisc in the condition is needed because the white background has a red channel
                // of 255 too, and there grey must stay {255, 255, 255} rather than {255, 254,
                // 255}.
                EXPECT_GE(row, 11); // only the bright lower body is that red
                EXPECT_LE(row, 13);
                expected = {255, 254, 255};
            }
            EXPECT_EQ(At(grey, row, column), expected);
        }
    }
}

TEST(Icons, Are32BitRgbaAtEachSize) {
    for (const int size : {16, 24, 32, 48, 64}) {
        SCOPED_TRACE(size);
        const std::string name = "icons/atualiza-" + std::to_string(size) + ".png";
        const auto bytes = ReadBytes(kResources + "/" + name);
        // A PNG starts with an 8-byte signature and the IHDR chunk: 4 bytes of length, 4 of type,
        // 13 of data and 4 of CRC, together 33. That puts the type at 12, the width at 16 and the
        // height at 20, and makes the unchecked indexes 24 and 25 valid.
        ASSERT_GE(bytes.size(), 33u);
        EXPECT_EQ(Be32(bytes, 12), 0x49484452u); // "IHDR"
        EXPECT_EQ(Be32(bytes, 16), std::uint32_t(size));
        EXPECT_EQ(Be32(bytes, 20), std::uint32_t(size));
        EXPECT_EQ(bytes[24], 8); // bits per channel
        EXPECT_EQ(bytes[25], 6); // colour type: RGB with alpha

        const QImage image = Load(name);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(size, size));
        EXPECT_TRUE(image.hasAlphaChannel());
        EXPECT_EQ(image.depth(), 32);
        // Transparent around the drawing, opaque in the printer body.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        // The sample point scales with the icon: column 4, row 12 at size 16, and column 16, row
        // 48 at size 64.
        EXPECT_EQ(qAlpha(image.pixel(size / 4, size * 3 / 4)), 255);
    }
}

} // namespace
