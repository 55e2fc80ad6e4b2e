// The emulator's record of a run, as JSON. Rewritten whole (to a temporary file, then renamed)
// after every frame, so a killed emulator still leaves a readable report. A path that is there
// and is no regular file (/dev/null, a FIFO) is written into, never replaced.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <map>
#include <string>

namespace sim {

class Report {
public:
    explicit Report(std::string path) : m_path(std::move(path)) {}

    void add(const std::string& list, const QJsonObject& entry) { m_lists[list].append(entry); }
    void set(const std::string& key, const QJsonValue& value) { m_fields[key] = value; }

    QJsonObject toJson() const;
    // Writes the file; empty error text on success (and when no path was given).
    std::string flush() const;

private:
    std::string m_path;
    std::map<std::string, QJsonArray> m_lists;
    std::map<std::string, QJsonValue> m_fields;
};

} // namespace sim
