// Printer detection: a background thread that watches CTS, identifies the printer and reports
// what it found to the window.
//
// Threads: StartDetection and StopDetection run on the GUI thread only. The detection thread
// touches the window only through Synchronize. The exchange lock keeps the detection thread's
// identification exchange and the update procedure's queries from sharing CommandBuffer and
// ReplyBuffer at the same time.
#pragma once

#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

inline constexpr std::chrono::milliseconds kDetectStartPause{200}; // after the RTS pulse
inline constexpr std::chrono::milliseconds kSettleTime{1300};      // printer powering up
inline constexpr std::chrono::milliseconds kSettlePoll{100};       // tick test while settling
inline constexpr std::chrono::milliseconds kProbeDelay{500};       // before every attempt
inline constexpr std::chrono::milliseconds kCtsPoll{100};          // CTS watch interval
inline constexpr std::chrono::milliseconds kDrainPause{500};       // before draining the line
inline constexpr std::chrono::milliseconds kDrainLimit{3000};      // a chattering line is cut off
inline constexpr std::int32_t kMaxRetries = 5; // attempts 0..5 in a row, then give up

// What detection reports, run on the GUI thread through Synchronize while the detection thread
// waits. The window shows it with its lamp, version label and button; the command line prints it.
enum class Lamp { Yellow, Red };
enum class LostReason {
    CtsOff,        // the printer is off or unplugged
    AttemptFailed, // an identification attempt got no or a wrong answer
};
class DetectionSink {
public:
    virtual ~DetectionSink() = default;
    virtual void SetLamp(Lamp lamp) = 0;
    virtual void EnableStatusTimer() = 0;
    virtual void PrinterFound() = 0; // DetectedVersion and PrinterIdentity hold its answer
    virtual void PrinterLost(LostReason why) = 0;
};

// GUI thread, while no detection thread exists: where detection reports. The window registers
// itself at start-up; nullptr (the default) drops the reports.
void SetDetectionSink(DetectionSink* sink);

// A supported printer has answered. Written only by the detection thread; read by the timer.
extern std::atomic<bool> PrinterIdentified;
// CTS was found on and the settle was done. Detection thread only.
extern bool CtsSeen;

class ThreadTestaImpr final : public platform::TThread {
public:
    ThreadTestaImpr() = default;

protected:
    void Execute() override;

private:
    void WaitForCtsChange();
    // Runs `report` on the GUI thread with the registered sink, and waits for it.
    void Report(const std::function<void(DetectionSink&)>& report);
};

// GUI thread. Creates and starts the detection thread; only when none exists.
void StartDetection();
// GUI thread. Tells the detection thread to stop, waits for it (serving its window requests
// meanwhile) and frees it. Nothing when none exists.
void StopDetection();
// The detection thread exists.
bool DetectionRunning();

// The identification exchange (detection thread). True when the supported printer answered;
// then DetectedVersion and PrinterIdentity hold its answer.
bool ProbePrinter(std::int32_t failures);

// Held for one whole exchange with the printer over CommandBuffer/ReplyBuffer.
[[nodiscard]] std::unique_lock<std::mutex> TakeExchangeLock();
// How many exchanges have begun so far: frames sent under one count belong to one exchange.
std::uint32_t ExchangesBegun();
