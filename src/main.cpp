#include "platform/Application.h"

#include <QWidget>

#include <exception>

using platform::Application;

int main(int argc, char** argv) {
    try {
        Application.Initialize(argc, argv);
        QWidget* window = nullptr;
        Application.CreateForm(window);
        Application.Run();
    } catch (const std::exception& e) {
        Application.ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        Application.ShowException(QString());
    }
    return 0;
}
