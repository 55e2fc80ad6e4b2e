// The main window on Windows: the form drawn with the system's own controls (USER32, GDI,
// comctl32), its handlers forwarded to the window model, which decides what the window shows,
// when the line changes and what a close does. Values from the model's threads reach this
// window's thread as posted calls (platform::WindowPosts), so its message loop never waits on
// the printer.
#pragma once

#include "platform/Desktop.h"
#include "window/WindowModel.h"
#include "window/WindowView.h"

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class LinkTrace;

class TfmMain final : private WindowView {
public:
    // Creates the window (hidden) and its controls, then the model, which starts the start-up
    // sequence. `trace` (may be null) must outlive the window.
    TfmMain(HINSTANCE instance, LinkTrace* trace);
    ~TfmMain() override; // FormDestroy while the controls still exist, then the window goes

    TfmMain(const TfmMain&) = delete;
    TfmMain& operator=(const TfmMain&) = delete;

    // Shows the window, centred on the screen.
    void Show();
    // Whether a message taken from the thread's queue goes on to the window: while an update
    // holds the window, its clicks and keys go nowhere.
    bool TakesInput(const MSG& message) const;
    HWND Handle() const { return m_hwnd; }

    // Registers the window's class; once per process, before the first window.
    static bool RegisterWindowClass(HINSTANCE instance);

    // An exception that left a handler: it may not cross the system's frames, so the handler
    // ends the message loop and the loop's owner throws it again, from here.
    static void RethrowFromHandlers();

private:
    // One control of the form: where it sits at 96 DPI and which font it takes.
    struct Placed {
        int id = 0;
        HWND hwnd = nullptr;
        int left = 0, top = 0, width = 0, height = 0;
        int fontPixels = 0;    // Arial bold of this many pixels at 96 DPI; 0: no font
        bool fitsText = false; // a label: sized to its text
    };

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    void Teardown(); // the model, then the window and what it drew with
    void CreateControls();
    HWND AddControl(int id, const wchar_t* cls, DWORD style, int left, int top, int width,
                    int height, int fontPixels, bool fitsText);
    Placed* Find(int id);
    Placed* Find(WindowControl control);
    int Scale(int pixels96) const;
    void MakeFonts();
    HFONT FontOf(int pixels96) const;
    void Layout();           // every control at its place for the window's DPI
    void Fit(Placed& label); // a label's size from its text
    void SizeWindow(bool centre);
    void LoadLamps();
    void DrawLamp(const DRAWITEMSTRUCT& item);

    // The view, on this window's thread (Post: any thread).
    void PaintLamp(LampPicture picture) override;
    void ShowLamp(bool shown) override;
    void SetText(WindowControl control, const std::string& text) override;
    void SetTextColour(WindowControl control, TextColour colour) override;
    void Enable(WindowControl control, bool enabled) override;
    void FillList(WindowControl list, const std::vector<std::string>& items, int shown) override;
    std::string Chosen(WindowControl list) const override;
    int ShowBox(const std::string& text, const std::string& caption, unsigned flags) override;
    void ShowBusy(BusyIndicator indicator) override;
    void SetProgress(std::uint32_t done, std::uint32_t total) override;
    void LockInput(bool locked) override;
    void SetClosable(bool closable) override;
    void HoldShutdown(bool held) override;
    void Repaint() override;
    void HideWindow() override;
    void StartStatusTimer(std::chrono::milliseconds interval) override;
    void StopStatusTimer() override;
    void Post(std::function<void()> call) override;
    void Quit(int exitCode) override;

    static std::exception_ptr s_failure; // the first exception out of a handler

    HINSTANCE m_instance;
    HWND m_hwnd = nullptr;
    UINT m_dpi = 96;
    std::vector<Placed> m_controls;
    HFONT m_windowFont = nullptr;
    std::vector<std::pair<int, HFONT>> m_fonts; // Arial bold by its height at 96 DPI
    std::array<HBITMAP, 4> m_lamps{};           // by LampPicture
    std::array<COLORREF, 4> m_lampKeys{};       // each picture's transparent colour
    LampPicture m_lamp = LampPicture::Grey;
    std::vector<std::pair<int, COLORREF>> m_textColours; // labels whose colour is not the default
    HWND m_focus = nullptr; // the control with the keyboard while the window is inactive
    bool m_inputLocked = false;
    bool m_closable = true;
    platform::WindowPosts m_posts;
    platform::ShutdownHold m_shutdown;
    std::unique_ptr<WindowModel> m_model; // last: it talks to the controls above
};
