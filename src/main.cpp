#include "Main.h"
#include "platform/Application.h"

#include <exception>

using platform::Application;

int main(int argc, char** argv) {
    try {
        Application.Initialize(argc, argv);
        Application.CreateForm(fmMain);
        Application.Run();
    } catch (const std::exception& e) {
        Application.ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        Application.ShowException(QString());
    }
    return 0;
}
