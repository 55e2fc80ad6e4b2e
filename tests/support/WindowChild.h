// A control of the window, found by its name in the form, as a person finds it on screen.
#pragma once

#include <QObject>
#include <QString>

template <class T> T* FormChild(QObject& window, const char* name) {
    return window.findChild<T*>(QString::fromLatin1(name));
}
