// The JSON names of the events, shared by their writer (cli/Events.cpp) and their reader
// (cli/EventsParse.cpp), so that a worker's line and the parent's reading of it cannot drift
// apart. Private to the command line.
#pragma once

#include <string_view>

namespace events {

namespace key {
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kSpeed = "speed";
inline constexpr std::string_view kBox = "box";
inline constexpr std::string_view kCaption = "caption";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kAnswer = "answer";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kTotal = "total";
inline constexpr std::string_view kOutcome = "outcome";
inline constexpr std::string_view kExit = "exit";
inline constexpr std::string_view kVersionBefore = "version_before";
inline constexpr std::string_view kErrorCode = "error_code";
inline constexpr std::string_view kPrinterState = "printer_state";
inline constexpr std::string_view kDetail = "detail";
inline constexpr std::string_view kSeconds = "seconds";
inline constexpr std::string_view kPrinters = "printers";
inline constexpr std::string_view kMaxRssKb = "max_rss_kb";
} // namespace key

namespace kind {
inline constexpr std::string_view kDetected = "detected";
inline constexpr std::string_view kBox = "box";
inline constexpr std::string_view kProgress = "progress";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kSummary = "summary";
} // namespace kind

inline constexpr std::string_view kYes = "yes";
inline constexpr std::string_view kNo = "no";

} // namespace events
