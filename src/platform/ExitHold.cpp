#include "platform/ExitHold.h"

#include "platform/LineWriter.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::function<int()>* g_finish = nullptr; // never freed: an exit may read it at any time
std::once_flag g_registered;

void AtExit() {
    std::function<int()> finish;
    {
        std::lock_guard lock(g_mutex);
        if (!g_finish || !*g_finish)
            return; // an ordinary exit
        finish = *g_finish;
    }
    const int status = finish();
    StderrLines().Flush(kLastWordsLimit);
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace

void SetExitHold(std::function<int()> finish) {
    // Registered late, so it runs before the destructors of everything made before the hold.
    std::call_once(g_registered, [] { std::atexit(AtExit); });
    std::lock_guard lock(g_mutex);
    if (!g_finish)
        g_finish = new std::function<int()>;
    *g_finish = std::move(finish);
}

void ClearExitHold() {
    std::lock_guard lock(g_mutex);
    if (g_finish)
        *g_finish = nullptr;
}

} // namespace platform
