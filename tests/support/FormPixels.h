// What the tests of the window on X read in a screen grab of it: its background colour and
// whether the form is drawn. Header only (Qt Gui).
#pragma once

#include <QImage>
#include <QMap>
#include <QRgb>

#include <cstdlib>

inline constexpr int kBackgroundTolerance = 8;     // per channel
inline constexpr double kMinBackgroundShare = 0.5; // the form is mostly its background colour
inline constexpr int kLightLevel = 160;            // the form's background: every channel above

// The colour most pixels of `image` have.
inline QRgb MostCommonColour(const QImage& image) {
    QMap<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return best;
}

// The share of `image` within kBackgroundTolerance of `background`, 0 to 1.
inline double BackgroundShare(const QImage& image, QRgb background) {
    if (image.isNull())
        return 0.0;
    qint64 n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            n += std::abs(qRed(p) - qRed(background)) <= kBackgroundTolerance &&
                 std::abs(qGreen(p) - qGreen(background)) <= kBackgroundTolerance &&
                 std::abs(qBlue(p) - qBlue(background)) <= kBackgroundTolerance;
        }
    return static_cast<double>(n) / (static_cast<double>(image.width()) * image.height());
}

// A window just mapped may still be unpainted (black on Xvfb), and black passes for dark text
// anywhere: the form counts as drawn only once it is mostly its light background.
inline bool FormPainted(const QImage& image) {
    if (image.isNull())
        return false;
    const QRgb ground = MostCommonColour(image);
    return qRed(ground) > kLightLevel && qGreen(ground) > kLightLevel &&
           qBlue(ground) > kLightLevel && BackgroundShare(image, ground) >= kMinBackgroundShare;
}
