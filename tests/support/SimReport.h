// What the emulator reports and stores, read with Qt: for the tests that look at the frames it
// received or the image it holds. Link atualiza_sim_report.
#pragma once

#include "SimFixture.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <thread>

template <class Pred>
QJsonObject SimFixture::waitForReport(Pred test, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        QJsonObject r = report();
        if (test(r) || std::chrono::steady_clock::now() >= end)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// How many frames of `kind` ("version", "update_mode", "block", "end", ...) the report lists.
int CountFrames(const QJsonObject& report, const QString& kind);
// The whole image went over and the end frame came.
bool Delivered(const QJsonObject& report);
// What a printer must hold after a whole update: the image file this build embedded, read from
// disk (not the tool's own copy of it), padded with 0xFF to whole blocks. Empty if unreadable.
QByteArray PaddedImageFile();
