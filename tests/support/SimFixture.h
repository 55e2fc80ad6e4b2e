// Runs the atualiza-sim printer emulator for a test: on a free loopback port, with the given
// options and scenario, bounded in time and always stopped. While it runs, ATUALIZA_COM1 names
// it and ATUALIZA_COM2..8 are empty, so the tool's COM1 is the emulated printer.
//
// No Qt here: what the emulator reports and stores is read with Qt's JSON in SimReport.h, which
// only the tests that read it include (and link, atualiza_sim_report).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

class QByteArray;
class QJsonObject;

struct SimOptions {
    std::vector<std::string> args;      // more command-line options (see atualiza-sim --help)
    std::string scenarioJson;           // written to a file and passed as --scenario when not empty
    std::chrono::seconds lifetime{120}; // the emulator's --timeout: a safety net, not a test bound
    std::chrono::seconds startLimit{10}; // how long to wait for the printed address
    bool setPortVariables = true;
};

class SimFixture {
public:
    explicit SimFixture(SimOptions options = {});
    ~SimFixture();
    SimFixture(const SimFixture&) = delete;
    SimFixture& operator=(const SimFixture&) = delete;

    // True once the emulator printed its address; otherwise error() says what went wrong.
    bool ok() const { return !m_address.empty(); }
    const std::string& error() const { return m_error; }

    const std::string& address() const { return m_address; } // rfc2217://127.0.0.1:PORT
    std::uint16_t port() const { return m_port; }
    const std::string& dir() const { return m_dir; } // scratch folder, removed at the end
    std::string reportPath() const { return m_dir + "/report.json"; }
    std::string imagePath() const { return m_dir + "/image.bin"; }
    // SimReport.h: the image the emulator stored, as it stored it.
    QByteArray storedImage() const;

    // SimReport.h: the report as the emulator last wrote it; an empty object if there is none.
    QJsonObject report() const;
    // SimReport.h: polls the report until `test` holds or `limit` passes; the last report read.
    template <class Pred>
    QJsonObject waitForReport(Pred test, std::chrono::milliseconds limit) const;

    // SIGTERM, then waits up to `grace` (SIGKILL after that). Returns the exit code, or -1 if
    // it had to be killed or was never started. Later calls return the same value.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Waits up to `limit` for the emulator to exit by itself; true and its exit code if so.
    bool waitForExit(std::chrono::milliseconds limit, int& code);
    // What the emulator printed on stdout after its address (its summary, once it exited) and
    // on stderr so far.
    std::string output();
    std::string errors() const;

    static std::string binary();

private:
    void drainStdout(std::chrono::milliseconds limit);
    bool reap(std::chrono::milliseconds limit);

    pid_t m_pid = -1;
    int m_stdout = -1;
    bool m_exited = false;
    int m_exitCode = -1;
    std::string m_dir;
    std::string m_address;
    std::uint16_t m_port = 0;
    std::string m_error;
    std::string m_out;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_savedEnv;
};
