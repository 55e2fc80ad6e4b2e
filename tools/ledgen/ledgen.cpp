// Draws the four status lamps (grey, red, yellow, green) as 17x16 24-bit BMPs.
// Run by hand when the drawing changes; the results are committed under resources/.
//   atualiza-ledgen <resources dir>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// kSpans and kGlint are written out for exactly this size, and the rim blend in DrawLamp divides
// by 15 and 16, the last row and column, so a new size means changing all of them.
constexpr int kWidth = 17;
constexpr int kHeight = 16;

// The default is white, so a value-initialised Picture is already the background that DrawLamp
// leaves around the disc.
struct Rgb {
    std::uint8_t r = 255;
    std::uint8_t g = 255;
    std::uint8_t b = 255;
};
using Picture = std::array<std::array<Rgb, kWidth>, kHeight>; // [row][column], row 0 on top

// First and last column of the disc in each row.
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

// Both ends of a span count as inside. The row is tested first because it indexes kSpans; a column
// of -1 or 17 simply lies in no span, so callers may ask about pixels beyond the picture's edge.
bool InDisc(int row, int column) {
    if (row < 0 || row >= kHeight) {
        return false;
    }
    return column >= kSpans[row][0] && column <= kSpans[row][1];
}

// The outermost pixels: a side neighbour lies outside the disc.
bool OnRim(int row, int column) {
    return InDisc(row, column) && (!InDisc(row - 1, column) || !InDisc(row + 1, column) ||
                                   !InDisc(row, column - 1) || !InDisc(row, column + 1));
}

// Checks the pixel itself and its eight neighbours, so a diagonal contact counts here, although
// OnRim looks at side neighbours only.
bool TouchesRim(int row, int column) {
    for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
            if (OnRim(row + dr, column + dc)) {
                return true;
            }
        }
    }
    return false;
}

// The glint on the upper left, strongest in the middle of the streak.
struct Glint {
    int row;
    int column;
    double strength;
};
constexpr Glint kGlint[] = {{3, 5, 0.90}, {3, 6, 0.65}, {4, 4, 1.00}, {4, 5, 0.75},
                            {5, 3, 0.95}, {5, 4, 0.75}, {6, 2, 0.85}, {6, 3, 0.65}};

struct Palette {
    std::array<Rgb, 11> bands;     // body, rows 3 to 13
    Rgb bottomBand;                // row 14, only seen darkened
    Rgb rimLight;                  // rim, upper left
    Rgb rimDark;                   // rim, lower right
    Rgb shadow;                    // darkest shadow under the top rim
    std::array<int, 3> shadowStep; // lighter by this per column away from the middle, and row 2
    Rgb glint;
};

// Rounds to the nearest level, then limits it to 0 to 255; without the limit the cast would wrap
// and turn 256 into 0.
std::uint8_t Clamp(double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// An amount of 0 gives the first colour, 1 the second. From 130 to 230 with 0.65 is 130 + 100 *
// 0.65 = 195. The difference is an int, so it may be negative.
Rgb Mix(Rgb from, Rgb to, double amount) {
    return {Clamp(from.r + (to.r - from.r) * amount), Clamp(from.g + (to.g - from.g) * amount),
            Clamp(from.b + (to.b - from.b) * amount)};
}

Rgb Scale(Rgb colour, double factor) {
    return {Clamp(colour.r * factor), Clamp(colour.g * factor), Clamp(colour.b * factor)};
}

Rgb Band(const Palette& palette, int row) {
    return row <= 13 ? palette.bands[std::clamp(row, 3, 13) - 3] : palette.bottomBand;
}

// Paints in two passes: each disc pixel becomes rim, top shadow or body band, then the glint is
// blended over the finished pixels and so has to come last. The rim test goes first; rows 0 and 15
// are rim throughout and never reach the shadow or band code.
Picture DrawLamp(const Palette& palette) {
    Picture picture{};
    for (int row = 0; row < kHeight; ++row) {
        for (int column = 0; column < kWidth; ++column) {
            Rgb& pixel = picture[row][column];
            if (!InDisc(row, column)) {
                continue; // stays white
            }
            if (OnRim(row, column)) {
                // Runs from 0 at the top left corner to 1 at the bottom right. Row 7, column 0
                // gives (7/15 + 0) / 2 = 0.233, which takes the red lamp's rim from 190 to 182 in
                // the red channel.
                const double along = (row / 15.0 + column / 16.0) / 2.0;
                pixel = Mix(palette.rimLight, palette.rimDark, along);
            } else if (row <= 2) {
                // The middle lies between columns 7 and 8, which both give 1 / 2 = 0 in integer
                // division. Row 2 adds 3, so column 4 there is 7 / 2 + 3 = 6 steps away, and the
                // red lamp's red level is 88 + 6 * 6 = 124.
                const int away = std::abs(2 * column - 15) / 2 + (row - 1) * 3;
                const auto& step = palette.shadowStep;
                pixel = {Clamp(palette.shadow.r + step[0] * away),
                         Clamp(palette.shadow.g + step[1] * away),
                         Clamp(palette.shadow.b + step[2] * away)};
            } else {
                pixel = Band(palette, row);
                // Darkens the lower edge just inside the rim. In row 14 each pixel that gets here
                // lies above a rim pixel of row 15, so bottomBand is always scaled: its 110
                // becomes 77.
                if (row >= 12 && TouchesRim(row, column)) {
                    pixel = Scale(pixel, row == 14 ? 0.70 : 0.78);
                }
            }
        }
    }
    for (const Glint& glint : kGlint) {
        Rgb& pixel = picture[glint.row][glint.column];
        pixel = Mix(pixel, palette.glint, glint.strength);
    }
    return picture;
}

const Palette kRed = {
    {{{130, 33, 33},
      {148, 37, 37},
      {165, 41, 41},
      {183, 46, 46},
      {202, 56, 56},
      {221, 67, 67},
      {239, 76, 76},
      {250, 85, 85},
      {255, 92, 92},
      {255, 98, 98},
      {255, 104, 104}}},
    {255, 110, 110},
    {190, 184, 184},
    {155, 150, 150},
    {88, 24, 24},
    {6, 2, 2},
    {230, 212, 212},
};

const Palette kYellow = {
    {{{135, 138, 31},
      {156, 158, 36},
      {174, 175, 41},
      {194, 195, 49},
      {214, 215, 64},
      {231, 232, 80},
      {245, 246, 95},
      {253, 253, 111},
      {255, 255, 122},
      {255, 255, 131},
      {255, 255, 141}}},
    {255, 255, 150},
    {239, 240, 236},
    {228, 228, 220},
    {87, 89, 20},
    {6, 6, 1},
    {252, 252, 238},
};

// Works on its own copy, so the caller's red picture stays as it was. The white background comes
// out unchanged, while 130, 33, 33 becomes 33, 130, 33.
Picture SwapRedGreen(Picture picture) {
    for (auto& row : picture) {
        for (Rgb& pixel : row) {
            std::swap(pixel.r, pixel.g);
        }
    }
    return picture;
}

// The grey lamp keeps the red lamp's shading; pure white stays reserved for the background.
Picture GreyFromRed(Picture picture) {
    for (int row = 0; row < kHeight; ++row) {
        for (int column = 0; column < kWidth; ++column) {
            Rgb& pixel = picture[row][column];
            const std::uint8_t level = pixel.r;
            pixel = {level, level, level};
            // In the middle of rows 11 to 13 the red lamp's red channel is 255, so the grey would
            // equal the background; 255, 254, 255 keeps the two apart.
            if (InDisc(row, column) && level == 255) {
                pixel.g = 254;
            }
        }
    }
    picture[6][3] = {174, 168, 217};
    return picture;
}

// Lowest byte first: 886 in four bytes comes out as 76 03 00 00 in hex.
void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// 24-bit BMP with a BITMAPINFOHEADER, rows bottom-up, each padded to four bytes.
std::vector<std::uint8_t> EncodeBmp(const Picture& picture) {
    // 17 pixels take 51 bytes, rounded up to 52; 16 rows make 832 pixel bytes, and with the 54
    // header bytes the file has 886.
    constexpr std::uint32_t kRowBytes = (kWidth * 3 + 3) / 4 * 4;
    constexpr std::uint32_t kPixelBytes = kRowBytes * kHeight;
    constexpr std::uint32_t kHeaders = 14 + 40;
    constexpr std::uint32_t kPixelsPerMetre = 2835; // 72 dpi
    std::vector<std::uint8_t> out{'B', 'M'};
    PutLittleEndian(out, kHeaders + kPixelBytes, 4);
    PutLittleEndian(out, 0, 4); // reserved
    PutLittleEndian(out, kHeaders, 4);
    PutLittleEndian(out, 40, 4);
    PutLittleEndian(out, kWidth, 4);
    PutLittleEndian(out, kHeight, 4); // positive: bottom-up
    PutLittleEndian(out, 1, 2);       // planes
    PutLittleEndian(out, 24, 2);      // bits per pixel
    PutLittleEndian(out, 0, 4);       // BI_RGB, no compression
    PutLittleEndian(out, kPixelBytes, 4);
    PutLittleEndian(out, kPixelsPerMetre, 4);
    PutLittleEndian(out, kPixelsPerMetre, 4);
    PutLittleEndian(out, 0, 4); // colours used
    PutLittleEndian(out, 0, 4); // important colours
    for (int row = kHeight - 1; row >= 0; --row) {
        for (const Rgb& pixel : picture[row]) {
            out.insert(out.end(), {pixel.b, pixel.g, pixel.r});
        }
        out.resize(out.size() + (kRowBytes - kWidth * 3), 0);
    }
    return out;
}

// A short write still goes on to fclose, so the handle is released either way. The result of
// fclose counts too, because buffered bytes may reach the disk only then.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::perror(path.c_str());
    }
    return written && closed;
}

} // namespace

// Draws the red lamp once and derives grey and green from it; yellow has its own palette. The
// first failed write ends the run with 1 and leaves the files already written in place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <resources dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const Picture red = DrawLamp(kRed);
    const struct {
        const char* name;
        Picture picture;
    } lamps[] = {
        {"led_grey.bmp", GreyFromRed(red)},
        {"led_red.bmp", red},
        {"led_yellow.bmp", DrawLamp(kYellow)},
        {"led_green.bmp", SwapRedGreen(red)},
    };
    for (const auto& lamp : lamps) {
        if (!WriteFile(dir + "/" + lamp.name, EncodeBmp(lamp.picture))) {
            return 1;
        }
    }
    return 0;
}
