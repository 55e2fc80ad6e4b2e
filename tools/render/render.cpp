// Renders the main window to a PNG, offscreen, for looking at the layout without a display.
// Usage: QT_QPA_PLATFORM=offscreen atualiza-render out.png [SECONDS]
// With SECONDS the window runs that long first, detection and all (a printer on COM1 is found),
// and the picture is of the window as it then is; without, of the window as started.
#include "detection/PrinterDetection.h"
#include "platform/Application.h"
#include "window/MainWindow.h"

#include <QPixmap>

#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using platform::Application;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.png [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc == 3 ? std::atof(argv[2]) : 0;
    Application.Initialize(argc, argv);
    Application.CreateForm(fmMain);
    if (seconds <= 0)
        fmMain->StopDetection(); // the picture is of the window as started, not of a probe
    fmMain->show();
    QElapsedTimer running;
    running.start();
    do {
        Application.ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (running.elapsed() < seconds * 1000);
    fmMain->StopDetection();
    const bool saved = fmMain->grab().save(QString::fromLocal8Bit(argv[1]));
    delete fmMain;
    if (!saved) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
