/*
 * Reads the emulator's JSON report and stored image from the fixture's folder, and answers
 * questions about them for tests.
 */
#include "SimReport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <fstream>
#include <sstream>

QJsonObject SimFixture::report() const {
    std::ifstream in(reportPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A missing or half-written file fails to parse and yields an empty object, which
    // waitForReport then passes to its test.
    return QJsonDocument::fromJson(QByteArray::fromStdString(text.str())).object();
}

QByteArray SimFixture::storedImage() const {
    QFile f(QString::fromStdString(imagePath()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int CountFrames(const QJsonObject& report, const QString& kind) {
    int n = 0;
    for (const auto& f : report.value("frames").toArray())
        n += f.toObject().value("kind").toString() == kind;
    return n;
}

bool Delivered(const QJsonObject& report) {
    return report.value("complete").toBool() && CountFrames(report, "end") > 0;
}

QByteArray PaddedImageFile() {
    constexpr qsizetype kBlockBytes = 1020;
    QFile f(QStringLiteral(ATUALIZA_EMBEDDED_IMAGE));
    QByteArray padded = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    // Rounds up: 1021 bytes make 2 blocks and get 1019 bytes of padding, while an exact multiple,
    // or an empty file, gets none.
    const qsizetype blocks = (padded.size() + kBlockBytes - 1) / kBlockBytes;
    padded.append(QByteArray(blocks * kBlockBytes - padded.size(), char(0xFF)));
    return padded;
}
