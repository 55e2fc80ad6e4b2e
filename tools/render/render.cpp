// Renders the main window to a PNG, offscreen, for looking at the layout without a display.
// Usage: QT_QPA_PLATFORM=offscreen atualiza-render out.png
#include "detection/PrinterDetection.h"
#include "platform/Application.h"
#include "window/MainWindow.h"

#include <QPixmap>

#include <cstdio>

using platform::Application;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    Application.Initialize(argc, argv);
    Application.CreateForm(fmMain);
    fmMain->StopDetection(); // the picture is of the window as started, not of a probe
    fmMain->show();
    Application.ProcessMessages();
    const bool saved = fmMain->grab().save(QString::fromLocal8Bit(argv[1]));
    delete fmMain;
    if (!saved) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
