// A Windows handle with one owner, closed when the owner goes: the twin of UniqueFd.h. Windows
// build only; both "no handle" values of Win32 (null and INVALID_HANDLE_VALUE) hold none.
#pragma once

#include <windows.h>

#include <utility>

namespace platform {

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE h = nullptr) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : m_h(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            m_h = other.release();
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }
    // Hands the handle on: its closing is someone else's now.
    HANDLE release() { return std::exchange(m_h, nullptr); }
    void reset() {
        if (m_h != nullptr)
            ::CloseHandle(m_h);
        m_h = nullptr;
    }

private:
    HANDLE m_h;
};

} // namespace platform
