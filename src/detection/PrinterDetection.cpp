#include "detection/PrinterDetection.h"

#include "link/SerialLink.h"
#include "platform/Clock.h"
#include "protocol/Frames.h"

#include <functional>
#include <memory>

std::atomic<bool> PrinterIdentified{false};
bool CtsSeen = false;

namespace {

std::unique_ptr<ThreadTestaImpr> g_detection;
DetectionSink* g_sink = nullptr; // set while no detection thread runs, read by the thread
std::mutex g_exchange;
std::atomic<std::uint32_t> g_exchanges{0};

bool CtsOn() {
    return (ReadModemStatus() & MS_CTS_ON) != 0;
}

std::uint32_t Ms(std::chrono::milliseconds d) {
    return static_cast<std::uint32_t>(d.count());
}

// The detection thread running on this thread, if any: the drain listens to its stop request.
thread_local const platform::TThread* t_detection = nullptr;

// Drains whatever the printer is still sending, but gives up when asked to stop or when the
// line keeps chattering, so a stop never waits for a noisy line.
void DrainLine() {
    platform::Sleep(kDrainPause);
    const std::uint32_t start = platform::GetTickCount();
    while (ReceiveReply(ReplyBuffer, WaitDrain) != 0) {
        if ((t_detection && t_detection->Terminated()) ||
            platform::TicksSince(start) >= Ms(kDrainLimit))
            break;
    }
}

} // namespace

void SetDetectionSink(DetectionSink* sink) {
    g_sink = sink;
}

void ThreadTestaImpr::Report(const std::function<void(DetectionSink&)>& report) {
    if (DetectionSink* sink = g_sink)
        Synchronize([&] { report(*sink); });
}

std::unique_lock<std::mutex> TakeExchangeLock() {
    std::unique_lock lock(g_exchange);
    g_exchanges.fetch_add(1);
    return lock;
}

std::uint32_t ExchangesBegun() {
    return g_exchanges.load();
}

bool ProbePrinter(std::int32_t failures) {
    auto exchange = TakeExchangeLock();
    PurgePort();
    const std::size_t length = BuildIdentifyCommand(CommandBuffer);
    if (!SendFrame(CommandBuffer, length))
        return false;
    const std::uint16_t first = ReceiveReply(ReplyBuffer, WaitProbe);
    if (first == 0 && failures != 0) {
        DrainLine();
        return false;
    }
    // The first answer is not judged: it may be a stale chunk. The second one is.
    if (!SendFrame(CommandBuffer, length))
        return false;
    if (ReceiveReply(ReplyBuffer, WaitProbe) == 0)
        return false;
    if (!ModelCodeMatches(ReplyBuffer))
        return false;
    if (!SendFrame(CommandBuffer, BuildVersionQuery(CommandBuffer)))
        return false;
    // A missing version reply still counts: the time-out fill becomes the version shown.
    (void)ReceiveReply(ReplyBuffer, WaitNormal);
    CopyVersionReply(ReplyBuffer, DetectedVersion, PrinterIdentity);
    return true;
}

void ThreadTestaImpr::Execute() {
    t_detection = this;
    CtsSeen = false;
    std::int32_t failures = 0;
    PurgePort();
    PortEscape(CLRRTS);
    PortEscape(SETRTS);
    platform::Sleep(kDetectStartPause);

    while (!Terminated()) {
        if (!CtsOn()) {
            CtsSeen = false;
            PrinterIdentified = false;
            Report([](DetectionSink& s) { s.EnableStatusTimer(); });
            Report([](DetectionSink& s) { s.SetLamp(Lamp::Red); });
            Report([](DetectionSink& s) { s.PrinterLost(LostReason::CtsOff); });
            WaitForCtsChange();
            continue;
        }
        if (!CtsSeen) {
            Report([](DetectionSink& s) { s.SetLamp(Lamp::Yellow); });
            const std::uint32_t start = platform::GetTickCount();
            while (platform::TicksSince(start) < Ms(kSettleTime))
                platform::Sleep(kSettlePoll);
        }
        CtsSeen = true;
        platform::Sleep(kProbeDelay);

        const bool found = ProbePrinter(failures);
        if (found) {
            PrinterIdentified = true;
            failures = 0;
            Report([](DetectionSink& s) { s.PrinterFound(); });
            WaitForCtsChange();
            continue;
        }
        PrinterIdentified = false;
        Report([](DetectionSink& s) { s.EnableStatusTimer(); });
        Report([](DetectionSink& s) { s.PrinterLost(LostReason::AttemptFailed); });
        ++failures;
        if (failures <= kMaxRetries)
            continue;
        Report([](DetectionSink& s) { s.SetLamp(Lamp::Red); });
        WaitForCtsChange();
    }
}

void ThreadTestaImpr::WaitForCtsChange() {
    const bool before = CtsOn();
    for (;;) {
        const bool now = CtsOn();
        if (Terminated())
            return;
        platform::Sleep(kCtsPoll);
        if (now != before)
            break;
    }
    Report([](DetectionSink& s) { s.SetLamp(Lamp::Red); });
    platform::Sleep(kCtsPoll);
}

void StartDetection() {
    if (g_detection)
        return;
    g_detection = std::make_unique<ThreadTestaImpr>();
    g_detection->Resume();
}

void StopDetection() {
    if (!g_detection)
        return;
    g_detection->Terminate();
    g_detection->WaitFor();
    g_detection.reset();
}

bool DetectionRunning() {
    return g_detection != nullptr;
}
