// The command line's --json output as a test reads it: one JSON object a line. Header only (Qt
// Core and GoogleTest). A line that is no JSON object fails the calling test where it is read.
#pragma once

#include "ChildRun.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Every line of `out`, in order; a line that is not a JSON object is a failure of the test and
// reads as an empty object.
inline std::vector<QJsonObject> JsonLines(const std::string& out) {
    std::vector<QJsonObject> events;
    for (const std::string& line : Lines(out)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << "not JSON: " << line;
        EXPECT_TRUE(doc.isObject()) << "not a JSON object: " << line;
        events.push_back(doc.object());
    }
    return events;
}

// The last line of `out` whose "event" is `event` ("result", "summary", ...); an empty object
// if there is none. Every line must be a JSON object.
inline QJsonObject LastEvent(const std::string& out, const QString& event) {
    QJsonObject last;
    for (const QJsonObject& e : JsonLines(out))
        if (e.value("event") == event)
            last = e;
    return last;
}
