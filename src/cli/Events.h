// The command line's JSON events, with the outcomes (update/Outcome.h) and printer states by
// name. Defined here once: a worker writes them (Output), the parent of many workers reads them
// back (Fleet), and a script reads the same lines.
//
//   {"event":"detected","port":"COM1","version":"02.50.00","identity":"<38 hex digits>",
//    "speed":115200}                                   speed only from probe, null: no reply
//   {"event":"box","port":"COM1","box":3,"caption":"Confirmação",
//    "text":"Confirma atualização?","answer":"yes"}    answer only for Yes/No boxes
//   {"event":"progress","port":"COM1","done":17,"total":171}  at 0, every 10 % and at the end
//   {"event":"result","command":"update","port":"COM1","outcome":"updated","exit":0,
//    "version_before":"02.50.00","box":12,"error_code":null,"printer_state":"update-mode",
//    "detail":"","seconds":52.3}                      printer_state: normal, maybe, update-mode
//   {"event":"summary","command":"update","exit":0,"printers":[{"port":"COM1",
//    "outcome":"updated","exit":0,"version_before":"02.50.00","error_code":null,
//    "seconds":52.3,"max_rss_kb":9000}]}               many printers only, last
#pragma once

#include "cli/Options.h"
#include "update/UpdateProcedure.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The outcomes that count as done: found for probe, updated or current for update.
bool Succeeded(Outcome outcome, Command command);

// The printer's mode as the result line names it: normal, maybe, update-mode.
std::string_view PrinterStateName(PrinterState state);
std::optional<PrinterState> PrinterStateNamed(std::string_view name);

struct DetectedEvent {
    std::string port;
    std::string version;                // UTF-8
    std::string identity;               // hex
    bool speedAsked = false;            // probe asks for the transfer speed
    std::optional<std::uint32_t> speed; // empty: no reply to the speed query
};

struct BoxEvent {
    std::string port;
    int box = 0;
    std::string caption;
    std::string text; // one line
    std::optional<bool> answer;
};

struct ProgressEvent {
    std::string port;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
};

struct ResultEvent {
    Command command = Command::Probe;
    std::string port;
    Outcome outcome = Outcome::NoPrinter;
    std::string detail; // why, for no-printer and port-error
    std::string versionBefore;
    int exit = 0;
    int box = -1;       // the box that ended the update, -1 for none
    int errorCode = -1; // n of "Erro ao transferir arquivo [n].", -1 for none
    PrinterState printerState = PrinterState::Normal; // what is known of its mode at the end
    double seconds = 0;
};

struct SummaryRow {
    std::string port;
    Outcome outcome = Outcome::Crashed;
    int exit = 0;
    std::string versionBefore;
    int errorCode = -1;
    double seconds = 0;
    long maxRssKb = 0;
    PrinterState printerState = PrinterState::Normal;
};

struct SummaryEvent {
    Command command = Command::Probe;
    int exit = 0;
    std::vector<SummaryRow> printers;
};

using Event = std::variant<DetectedEvent, BoxEvent, ProgressEvent, ResultEvent>;

// Each event as one JSON line (no line break).
std::string Json(const DetectedEvent& e);
std::string Json(const BoxEvent& e);
std::string Json(const ProgressEvent& e);
std::string Json(const ResultEvent& e);
std::string Json(const SummaryEvent& e);

// A worker's line read back; empty for anything that is not one of its events.
std::optional<Event> ParseEvent(const std::string& line);

// A JSON string literal for `text` (UTF-8 in, escapes for quotes, backslashes and controls).
std::string JsonString(std::string_view text);
