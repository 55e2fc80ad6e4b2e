/*
 * Builds the form from child controls and connects it both ways to a WindowModel: window messages
 * become calls on the model, and the model drives the controls through the WindowView overrides.
 * The constructor's order matters: window, post queue, DPI, fonts, lamps, controls, layout, and
 * the model last, since each step uses what came before. Positions and sizes are kept as 96 DPI
 * pixels and scaled when applied, so a DPI change just rebuilds the fonts and lays the form out
 * again. An exception leaving a handler is parked in a static slot and ends the message loop.
 * Teardown undoes everything in an order that keeps the controls alive while the model says
 * goodbye.
 */
#include "window/MainWindowWin32.h"

#include "platform/WideText.h"
#include "window/FormControlIds.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using namespace form_ids;

constexpr int kClientWidth = 353; // at 96 DPI
constexpr int kClientHeight = 358;
// With no WS_THICKFRAME and no minimize or maximize box the operator cannot resize the window,
// which lets Layout use fixed places. WS_VISIBLE is absent too, so nothing appears before Show.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = 0;
// Timer ids belong to a window, so this one number ties SetTimer, KillTimer and the WM_TIMER test
// together. Starting the timer while it runs replaces its interval instead of adding a second
// timer.
constexpr UINT_PTR kStatusTimer = 1;
constexpr int kComboHeight = 27;     // the closed combo box, at 96 DPI
constexpr int kComboItemHeight = 19; // one entry of its list
constexpr int kComboListItems = 9;   // room for the whole speed list
constexpr int kLampWidth = 22;       // the lamp's picture, stretched to this
constexpr int kLampHeight = 20;
constexpr char kShutdownReason[] = "Atualizando a impressora: não desligue";

// The lamp pictures, by LampPicture, as the resources name them.
constexpr const wchar_t* kLampResources[] = {L"LED_GREY", L"LED_YELLOW", L"LED_RED", L"LED_GREEN"};
constexpr wchar_t kIconResource[] = L"ATUALIZA";

// Calls of Windows 10 (1607) and later, looked up once: older systems scale by the screen's DPI.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

// Gives null when user32 has no such export, so a caller must test the result before calling it.
// The step through void* keeps compilers from warning about a cast between unlike function types.
template <class Fn> Fn User32Call(const char* name) {
    const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    if (!user32)
        return nullptr;
    // GetModuleHandle takes no reference on the library, so there is nothing to free afterwards.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(user32, name)));
}

// Tries three sources in turn: the window's own DPI, the screen's vertical DPI, then 96. The
// result is never 0, so Scale cannot collapse the form to nothing.
UINT DpiOf(HWND hwnd) {
    static const auto getDpi = User32Call<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpi) {
        // Zero is this call's failure value, and it leads on to the screen's DPI.
        if (const UINT dpi = getDpi(hwnd))
            return dpi;
    }
    const HDC screen = ::GetDC(nullptr);
    const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen)
        ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// Gives the outer rectangle for a wanted client area. It grows outwards from 0,0, so left and top
// usually come out negative and callers must take differences: with 3 pixel borders and 26 above,
// 353 by 358 becomes {-3, -26, 356, 361}, which is 359 by 387.
RECT FrameFor(int clientWidth, int clientHeight, UINT dpi) {
    static const auto adjust = User32Call<AdjustForDpiFn>("AdjustWindowRectExForDpi");
    RECT rect{0, 0, clientWidth, clientHeight};
    if (!adjust || !adjust(&rect, kWindowStyle, FALSE, kWindowExStyle, dpi))
        ::AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle);
    return rect;
}

COLORREF ColourOf(TextColour colour) {
    return RGB(colour.red, colour.green, colour.blue);
}

// The case labels are WindowControl enumerators, while the returned names are the form_ids
// constants spelled the same way. There is no default, so a compiler that checks enum switches can
// point out an enumerator without a case.
int IdOf(WindowControl control) {
    switch (control) {
    case WindowControl::btEnviar:
        return btEnviar;
    case WindowControl::ProgressBar:
        return ProgressBar;
    case WindowControl::cbPorta:
        return cbPorta;
    case WindowControl::cbSpeedPC:
        return cbSpeedPC;
    case WindowControl::lbVersion:
        return lbVersion;
    case WindowControl::StaticText1:
        return StaticText1;
    case WindowControl::lbMain:
        return lbMain;
    case WindowControl::lbRelease:
        return lbRelease;
    case WindowControl::lbAguarde:
        return lbAguarde;
    }
    // Reached by a value without a case. Find then gives null, unless a control was created with
    // id 0.
    return 0;
}

std::wstring TextOf(HWND hwnd) {
    // One more than the reported length, because GetWindowTextW also writes a terminator and
    // counts it in the buffer size.
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
    // Trims to the number of characters really copied, which drops the terminator; an empty
    // control gives an empty string.
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

} // namespace

// Shared by the whole class, not held per window: while it is set, WindowProc passes no message to
// any TfmMain's handlers.
std::exception_ptr TfmMain::s_failure;

void TfmMain::RethrowFromHandlers() {
    // The slot is emptied before the throw, so the same failure is not raised twice and later
    // messages reach the handlers again. With nothing stored the call simply returns.
    if (s_failure)
        std::rethrow_exception(std::exchange(s_failure, nullptr));
}

bool TfmMain::RegisterWindowClass(HINSTANCE instance) {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &TfmMain::WindowProc;
    cls.hInstance = instance;
    cls.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // A class background may be a system colour number plus one in place of a real brush; the plus
    // one keeps colour 0 apart from "no brush".
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    cls.lpszClassName = kWindowClass;
    // LR_SHARED leaves both icons in the system's ownership, so they are not destroyed here. An
    // icon that fails to load is null, and the registration goes ahead without it.
    cls.hIcon = static_cast<HICON>(
        ::LoadImageW(instance, kIconResource, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    cls.hIconSm = static_cast<HICON>(::LoadImageW(instance, kIconResource, IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXSMICON),
                                                  ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    return ::RegisterClassExW(&cls) != 0;
}

TfmMain::TfmMain(HINSTANCE instance, LinkTrace* trace) : m_instance(instance) {
    // The size given here is unscaled and temporary, as the DPI can be asked for only once the
    // window exists; SizeWindow sets the real one. Passing `this` lets WindowProc find the object
    // from WM_NCCREATE on.
    m_hwnd = ::CreateWindowExW(kWindowExStyle, kWindowClass, kCaption, kWindowStyle, CW_USEDEFAULT,
                               CW_USEDEFAULT, kClientWidth, kClientHeight, nullptr, nullptr,
                               instance, this);
    if (!m_hwnd)
        throw std::runtime_error("the window could not be created (Windows error " +
                                 std::to_string(static_cast<unsigned long>(::GetLastError())) +
                                 ")");
    try {
        // Comes before the model is made, so that a call posted from the model's constructor has a
        // window to go to.
        m_posts.Attach(m_hwnd);
        m_dpi = DpiOf(m_hwnd);
        MakeFonts();
        LoadLamps();
        CreateControls();
        Layout();
        SizeWindow(true);
        // While the model's constructor runs, m_model is still null although the view can already
        // be called. That is why the message handlers test it before each use.
        m_model = std::make_unique<WindowModel>(static_cast<WindowView&>(*this), trace);
    } catch (...) {
        // No destructor runs for a window half made: nothing may be left to reach this object.
        Teardown();
        throw;
    }
}

TfmMain::~TfmMain() {
    Teardown();
}

// Serves both the destructor and a constructor that failed partway, so each step copes with
// something that was never made. Handles are nulled as they go, which makes a second call
// harmless.
void TfmMain::Teardown() {
    // FormDestroy runs while the controls and m_model are both still there, so the model can use
    // the view one last time.
    if (m_model)
        m_model->FormDestroy();
    m_model.reset();
    // The queue closes after the model is gone, so a post made during the model's destruction
    // still finds it open.
    m_posts.Close();
    // The hold was given m_hwnd, so it is let go while that window still exists.
    m_shutdown.Release();
    if (m_hwnd) {
        // Whatever the window is still sent from here on goes past this object.
        ::SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
        ::KillTimer(m_hwnd, kStatusTimer);
        ::DestroyWindow(m_hwnd);
        m_hwnd = nullptr;
    }
    // Fonts go after the window because the controls use them until they are destroyed; WM_SETFONT
    // does not hand over ownership.
    for (auto& [pixels, font] : m_fonts)
        ::DeleteObject(font);
    m_fonts.clear();
    if (m_windowFont)
        ::DeleteObject(m_windowFont);
    m_windowFont = nullptr;
    for (HBITMAP& lamp : m_lamps) {
        if (lamp)
            ::DeleteObject(lamp);
        lamp = nullptr;
    }
}

// ShowWindow sends WM_SHOWWINDOW, so the model's FormShow runs inside this call, before
// UpdateWindow paints the form for the first time.
void TfmMain::Show() {
    ::ShowWindow(m_hwnd, SW_SHOWNORMAL);
    ::UpdateWindow(m_hwnd);
}

// --- the form ----------------------------------------------------------------------------------

HWND TfmMain::AddControl(int id, const wchar_t* cls, DWORD style, int left, int top, int width,
                         int height, int fontPixels, bool fitsText) {
    // Created with no size at 0,0: the 96 DPI figures are only recorded, and Layout applies them.
    // For a child window the menu argument carries the control's id, which comes back in
    // WM_COMMAND, WM_DRAWITEM and GetDlgItem.
    const HWND hwnd =
        ::CreateWindowExW(0, cls, L"", WS_CHILD | style, 0, 0, 0, 0, m_hwnd,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, nullptr);
    if (!hwnd)
        throw std::runtime_error(
            "the control " + std::to_string(id) + " could not be created (Windows error " +
            std::to_string(static_cast<unsigned long>(::GetLastError())) + ")");
    m_controls.push_back({id, hwnd, left, top, width, height, fontPixels, fitsText});
    return hwnd;
}

void TfmMain::CreateControls() {
    // SS_NOPREFIX makes '&' an ordinary character. The labels that use this style are passed with
    // fitsText, so Fit replaces the width and height given for them below.
    const DWORD label = WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
    // Created in tab order (the order of the keyboard's Tab is the order of creation), the
    // frame last so that everything inside it is drawn over it.
    const HWND porta =
        AddControl(cbPorta, WC_COMBOBOXW, WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
                   35, 88, 121, kComboHeight, 16, false);
    const HWND speed =
        AddControl(cbSpeedPC, WC_COMBOBOXW, WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
                   171, 88, 110, kComboHeight, 16, false);
    // Starts disabled; the model turns it on through Enable.
    const HWND button =
        AddControl(btEnviar, WC_BUTTONW, WS_VISIBLE | WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON, 198,
                   308, 145, 43, 19, false);
    // Without WS_VISIBLE the bar starts hidden, as does lbAguarde, which overlaps the same spot.
    // ShowBusy shows at most one of the two.
    const HWND progress =
        AddControl(ProgressBar, PROGRESS_CLASSW, PBS_SMOOTH, 32, 308, 145, 25, 0, false);
    // Keeps its fixed size, so a long text wraps inside the 313 by 127 box instead of stretching
    // the label.
    const HWND warning = AddControl(StaticText1, WC_STATICW, WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 16,
                                    162, 313, 127, 12, false);
    const HWND label1 = AddControl(Label1, WC_STATICW, label, 90, 57, 182, 19, 16, true);
    const HWND label2 = AddControl(Label2, WC_STATICW, label, 42, 133, 141, 19, 16, true);
    const HWND version = AddControl(lbVersion, WC_STATICW, label, 192, 133, 62, 19, 16, true);
    AddControl(Led, WC_STATICW, WS_VISIBLE | SS_OWNERDRAW, 14, 132, kLampWidth, kLampHeight, 0,
               false);
    const HWND banner = AddControl(lbMain, WC_STATICW, label, 16, 6, 47, 18, 15, true);
    const HWND release = AddControl(lbRelease, WC_STATICW, label, 9, 338, 107, 18, 15, true);
    const HWND waiting =
        AddControl(lbAguarde, WC_STATICW, SS_LEFT | SS_NOPREFIX, 17, 310, 77, 19, 16, true);
    // The frame draws itself (a sunken, etched line on the face) under whatever lies in it.
    const HWND bevel = AddControl(Bevel3, WC_STATICW, WS_VISIBLE | WS_CLIPSIBLINGS | SS_OWNERDRAW,
                                  16, 48, 313, 78, 0, false);
    ::SetWindowPos(bevel, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

    ::SetWindowTextW(label1, L" Porta de Comunicação ");
    ::SetWindowTextW(label2, L"Versão Detectada:");
    ::SetWindowTextW(version, L"00.00.00");
    ::SetWindowTextW(banner, L"lbMain");
    ::SetWindowTextW(release, L"VERSÃO FINAL");
    ::SetWindowTextW(waiting, L"Aguarde...");
    ::SetWindowTextW(button, L"Atualizar");
    ::SetWindowTextW(warning, L"StaticText1");
    ::SendMessageW(progress, PBM_SETRANGE32, 0, 100);
    ::SendMessageW(progress, PBM_SETSTEP, 2, 0);
    ::SendMessageW(porta, CB_SETITEMHEIGHT, 0, Scale(kComboItemHeight));
    ::SendMessageW(speed, CB_SETITEMHEIGHT, 0, Scale(kComboItemHeight));
    m_textColours = {{lbMain, RGB(255, 0, 0)}, {lbRelease, RGB(255, 0, 0)}}; // red in the form
}

// The pointer goes into m_controls and stays good as long as no control is added, which happens in
// CreateControls alone. An unknown id gives null, and callers test for it.
TfmMain::Placed* TfmMain::Find(int id) {
    for (Placed& placed : m_controls)
        if (placed.id == id)
            return &placed;
    return nullptr;
}

TfmMain::Placed* TfmMain::Find(WindowControl control) {
    return Find(IdOf(control));
}

// MulDiv rounds to the nearest whole number: at 144 DPI a width of 353 gives 529.5, so 530. Values
// are rounded one by one, so a sum of scaled parts can differ slightly from the scaled sum.
int TfmMain::Scale(int pixels96) const {
    return ::MulDiv(pixels96, static_cast<int>(m_dpi), 96);
}

// Deletes fonts the controls may still be using, so once controls exist Layout must follow at once
// to hand them the new ones. WM_DPICHANGED does exactly that.
void TfmMain::MakeFonts() {
    for (auto& [pixels, font] : m_fonts)
        ::DeleteObject(font);
    m_fonts.clear();
    if (m_windowFont)
        ::DeleteObject(m_windowFont);
    // A negative height asks for the character height without internal leading, which matches a
    // font size in pixels.
    m_windowFont = ::CreateFontW(-Scale(11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                 DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                 DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
    // These four are the sizes CreateControls asks for. The key stays the 96 DPI size while the
    // font itself is scaled, so FontOf needs no knowledge of the DPI.
    for (int pixels : {12, 15, 16, 19})
        m_fonts.emplace_back(pixels,
                             ::CreateFontW(-Scale(pixels), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE,
                                           ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                           DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Arial"));
}

HFONT TfmMain::FontOf(int pixels96) const {
    for (const auto& [pixels, font] : m_fonts)
        if (pixels == pixels96)
            return font;
    // Size 0, and any size not made in MakeFonts, ends here.
    return m_windowFont;
}

// Relies on MakeFonts having run for the current m_dpi. It can be repeated freely, since it works
// from the recorded 96 DPI figures and not from the controls' present places.
void TfmMain::Layout() {
    for (Placed& placed : m_controls) {
        ::SendMessageW(placed.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontOf(placed.fontPixels)),
                       FALSE);
        if (placed.fitsText) {
            Fit(placed);
            continue;
        }
        int height = Scale(placed.height);
        const bool combo = placed.id == cbPorta || placed.id == cbSpeedPC;
        if (combo) {
            // The closed box is as high as the form says; its list drops below it.
            ::SendMessageW(placed.hwnd, CB_SETITEMHEIGHT, 0, Scale(kComboItemHeight));
            // A combo box's height includes its open list. At 96 DPI this is 27 + 19 * 9 + 4 = 202
            // pixels, though the closed box shows just the top part.
            height += Scale(kComboItemHeight) * kComboListItems + Scale(4);
        }
        ::MoveWindow(placed.hwnd, Scale(placed.left), Scale(placed.top), Scale(placed.width),
                     height, TRUE);
        if (combo) {
            RECT shown{};
            ::GetWindowRect(placed.hwnd, &shown);
            // Index -1 means the selection field, not a list entry. Its height leaves out the
            // box's border, so the difference from the closed height is added back: with a field
            // of 18 in a box of 24, wanted is 18 + 27 - 24 = 21, and the box becomes 27 high.
            const LRESULT field = ::SendMessageW(placed.hwnd, CB_GETITEMHEIGHT, WPARAM(-1), 0);
            const int wanted = static_cast<int>(field) + Scale(kComboHeight) -
                               static_cast<int>(shown.bottom - shown.top);
            if (field != CB_ERR && wanted > 0)
                ::SendMessageW(placed.hwnd, CB_SETITEMHEIGHT, WPARAM(-1), wanted);
        }
    }
    ::InvalidateRect(m_hwnd, nullptr, TRUE);
}

// Called again after each text change of a fitsText label. DT_NOPREFIX matches the labels'
// SS_NOPREFIX, so an '&' is measured the way it is drawn.
void TfmMain::Fit(Placed& label) {
    const std::wstring text = TextOf(label.hwnd);
    RECT size{0, 0, 0, 0};
    if (const HDC dc = ::GetDC(label.hwnd)) {
        // A fresh DC carries the system font, not the control's, so the label's own font is
        // selected for measuring. The old one goes back before the DC is released.
        const HGDIOBJ old = ::SelectObject(dc, FontOf(label.fontPixels));
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &size,
                    DT_CALCRECT | DT_LEFT | DT_NOPREFIX | DT_EXPANDTABS);
        ::SelectObject(dc, old);
        ::ReleaseDC(label.hwnd, dc);
    }
    ::MoveWindow(label.hwnd, Scale(label.left), Scale(label.top), size.right - size.left,
                 size.bottom - size.top, TRUE);
}

// Without centring, the position is left as it is and just the size changes.
void TfmMain::SizeWindow(bool centre) {
    const RECT frame = FrameFor(Scale(kClientWidth), Scale(kClientHeight), m_dpi);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    if (!centre) {
        ::SetWindowPos(m_hwnd, nullptr, 0, 0, width, height,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // The primary screen's size stands in if the monitor cannot be queried.
    RECT screen{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    if (::GetMonitorInfoW(::MonitorFromWindow(m_hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor))
        screen = monitor.rcMonitor;
    // Adding screen.left keeps this right on a monitor that does not start at 0: with a width of
    // 359 on one spanning -1920 to 0, left is -1920 + 780 = -1140.
    const int left = screen.left + (screen.right - screen.left - width) / 2;
    const int top = screen.top + (screen.bottom - screen.top - height) / 2;
    ::SetWindowPos(m_hwnd, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TfmMain::LoadLamps() {
    // The index doubles as the LampPicture value, so kLampResources must keep that enumeration's
    // order.
    for (std::size_t i = 0; i < m_lamps.size(); ++i) {
        m_lamps[i] = static_cast<HBITMAP>(
            ::LoadImageW(m_instance, kLampResources[i], IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
        // White stays the key if the pixel below cannot be read. A picture that fails to load
        // leaves a null handle, which DrawLamp accepts.
        m_lampKeys[i] = RGB(255, 255, 255);
        if (!m_lamps[i])
            continue;
        BITMAP info{};
        ::GetObjectW(m_lamps[i], sizeof info, &info);
        // The picture's bottom-left colour is left undrawn: the lamp is a disc on the face.
        if (const HDC dc = ::CreateCompatibleDC(nullptr)) {
            const HGDIOBJ old = ::SelectObject(dc, m_lamps[i]);
            m_lampKeys[i] = ::GetPixel(dc, 0, info.bmHeight - 1);
            ::SelectObject(dc, old);
            ::DeleteDC(dc);
        }
    }
}

// Paints the face first because TransparentBlt skips the key-coloured pixels and would leave old
// contents showing there. With no picture, the result is a plain patch of background.
void TfmMain::DrawLamp(const DRAWITEMSTRUCT& item) {
    const RECT& area = item.rcItem;
    ::FillRect(item.hDC, &area, ::GetSysColorBrush(COLOR_BTNFACE));
    const auto index = static_cast<std::size_t>(m_lamp);
    const HBITMAP picture = m_lamps[index];
    if (!picture)
        return;
    BITMAP info{};
    ::GetObjectW(picture, sizeof info, &info);
    const HDC source = ::CreateCompatibleDC(item.hDC);
    if (!source)
        return;
    const HGDIOBJ old = ::SelectObject(source, picture);
    ::TransparentBlt(item.hDC, area.left, area.top, area.right - area.left, area.bottom - area.top,
                     source, 0, 0, info.bmWidth, info.bmHeight, m_lampKeys[index]);
    ::SelectObject(source, old);
    ::DeleteDC(source);
}

// --- messages ----------------------------------------------------------------------------------

LRESULT CALLBACK TfmMain::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Null for messages that arrive before WM_NCCREATE and again once Teardown has cleared it. The
    // m_hwnd test also sends everything during CreateWindowExW to the default handling, since the
    // member is assigned after that call returns.
    auto* window = reinterpret_cast<TfmMain*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!window || window->m_hwnd != hwnd)
        return ::DefWindowProcW(hwnd, message, wParam, lParam);
    // WM_CLOSE is swallowed because the default handling would destroy the window, leaving m_hwnd
    // naming a dead one.
    if (s_failure) // the loop is ending: the window stays until its owner takes it down
        return message == WM_CLOSE ? 0 : ::DefWindowProcW(hwnd, message, wParam, lParam);
    try {
        return window->OnMessage(message, wParam, lParam);
    } catch (...) {
        // The loop that receives the quit message has to call RethrowFromHandlers, or the failure
        // stays in the slot and the handlers stay shut off.
        s_failure = std::current_exception();
        ::PostQuitMessage(0);
        return 0;
    }
}

LRESULT TfmMain::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // Compared before the switch; RunPosted executes the queued calls here, on the window's thread
    // and inside WindowProc's try block.
    if (message == platform::WindowPosts::kRunPostedMessage) {
        m_posts.RunPosted();
        return 0;
    }
    switch (message) {
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        if (!m_model)
            break;
        // Only a choice by the operator comes here: a selection made in code sends nothing.
        if ((id == cbPorta || id == cbSpeedPC) && code == CBN_SELCHANGE)
            m_model->cbPortaChange();
        else if (id == btEnviar && code == BN_CLICKED)
            m_model->btEnviarClick();
        return 0;
    }
    case WM_TIMER:
        if (wParam == kStatusTimer && m_model)
            m_model->TimerNoImprTimer();
        return 0;
    // Sent each time a static control paints, which is why a colour change needs just an
    // invalidation. The brush returned is the system's own and must not be deleted.
    case WM_CTLCOLORSTATIC: {
        const HDC dc = reinterpret_cast<HDC>(wParam);
        const int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
        COLORREF colour = ::GetSysColor(COLOR_WINDOWTEXT);
        for (const auto& [label, its] : m_textColours)
            if (label == id)
                colour = its;
        ::SetTextColor(dc, colour);
        ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (item->CtlID == static_cast<UINT>(Led)) {
            DrawLamp(*item);
            return TRUE;
        }
        if (item->CtlID == static_cast<UINT>(Bevel3)) {
            // DrawEdge wants a writable rectangle, and the item is const here.
            RECT area = item->rcItem;
            ::FillRect(item->hDC, &area, ::GetSysColorBrush(COLOR_BTNFACE));
            ::DrawEdge(item->hDC, &area, EDGE_ETCHED, BF_RECT);
            return TRUE;
        }
        break;
    }
    case WM_ACTIVATE:
        // The keyboard's place is kept while another window is active, and starts at the port
        // list, as the form's tab order does.
        if (LOWORD(wParam) == WA_INACTIVE) {
            const HWND focus = ::GetFocus();
            // Focus in some other window, such as a message box, is not recorded.
            if (focus && ::IsChild(m_hwnd, focus))
                m_focus = focus;
        } else {
            // The remembered control may have been disabled or hidden meanwhile; the first usable
            // tab stop takes its place. Returning 0 afterwards keeps the default handling from
            // moving the focus to the window itself.
            if (!m_focus || !::IsWindowEnabled(m_focus) || !::IsWindowVisible(m_focus))
                m_focus = ::GetNextDlgTabItem(m_hwnd, nullptr, FALSE);
            if (m_focus)
                ::SetFocus(m_focus);
        }
        return 0;
    case WM_SHOWWINDOW:
        // A nonzero wParam means the window is being shown, so FormShow runs on each showing, not
        // just the first.
        if (wParam && m_model)
            m_model->FormShow();
        break;
    case WM_CLOSE: // the close button, Alt+F4, the taskbar, another program: the model decides
        if (m_model)
            m_model->CloseRequested();
        // Not passing the message on keeps the window alive: it is destroyed in Teardown and not
        // by a close request.
        return 0;
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of the command itself, so 0xF063 has to be masked to
        // 0xF060 to match SC_CLOSE. Answering it here also means no WM_CLOSE follows, and the
        // model is asked once.
        if ((wParam & 0xFFF0) == SC_CLOSE) {
            if (m_model)
                m_model->CloseRequested();
            return 0;
        }
        break;
    case WM_INITMENUPOPUP:
        if (HIWORD(lParam)) { // the system menu: Windows sets its items afresh, ours stays off
            const LRESULT result = ::DefWindowProcW(m_hwnd, message, wParam, lParam);
            if (!m_closable)
                ::EnableMenuItem(reinterpret_cast<HMENU>(wParam), SC_CLOSE,
                                 MF_BYCOMMAND | MF_GRAYED);
            return result;
        }
        break;
    case WM_QUERYENDSESSION:
        // While the printer is being written the session waits; the reason is on the screen.
        return m_shutdown.Held() ? FALSE : TRUE;
    case WM_DPICHANGED: {
        // The new DPI must be stored first, since the fonts, the layout and the frame size are all
        // computed from it.
        m_dpi = LOWORD(wParam);
        MakeFonts();
        Layout();
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        // Windows' suggestion supplies just the position. The size is worked out as in SizeWindow,
        // so the client area matches the rounding of the scaled controls.
        const RECT frame = FrameFor(Scale(kClientWidth), Scale(kClientHeight), m_dpi);
        ::SetWindowPos(m_hwnd, nullptr, suggested->left, suggested->top, frame.right - frame.left,
                       frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    default:
        break;
    }
    return ::DefWindowProcW(m_hwnd, message, wParam, lParam);
}

// --- the view ----------------------------------------------------------------------------------

void TfmMain::PaintLamp(LampPicture picture) {
    m_lamp = picture;
    if (Placed* led = Find(Led))
        ::InvalidateRect(led->hwnd, nullptr, TRUE);
}

void TfmMain::ShowLamp(bool shown) {
    if (Placed* led = Find(Led))
        ::ShowWindow(led->hwnd, shown ? SW_SHOWNA : SW_HIDE);
}

void TfmMain::SetText(WindowControl control, const std::string& text) {
    Placed* placed = Find(control);
    if (!placed)
        return;
    // Bytes from the line (the version) are shown one for one: no '&' is taken as a prefix.
    ::SetWindowTextW(placed->hwnd, platform::Wide(text).c_str());
    if (placed->fitsText)
        Fit(*placed);
}

void TfmMain::SetTextColour(WindowControl control, TextColour colour) {
    const int id = IdOf(control);
    // Looking for the id first keeps one entry per control, so repeated colour changes do not
    // lengthen the list.
    auto its = std::find_if(m_textColours.begin(), m_textColours.end(),
                            [id](const auto& entry) { return entry.first == id; });
    if (its == m_textColours.end())
        m_textColours.emplace_back(id, ColourOf(colour));
    else
        its->second = ColourOf(colour);
    if (Placed* placed = Find(id))
        ::InvalidateRect(placed->hwnd, nullptr, TRUE);
}

void TfmMain::Enable(WindowControl control, bool enabled) {
    if (Placed* placed = Find(control))
        ::EnableWindow(placed->hwnd, enabled ? TRUE : FALSE);
}

// `shown` is an index into `items`. It matches the list because the combo boxes are created
// without CBS_SORT and keep the order of adding; -1 leaves nothing selected.
void TfmMain::FillList(WindowControl list, const std::vector<std::string>& items, int shown) {
    Placed* placed = Find(list);
    if (!placed)
        return;
    ::SendMessageW(placed->hwnd, CB_RESETCONTENT, 0, 0);
    for (const std::string& item : items)
        ::SendMessageW(placed->hwnd, CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(platform::Wide(item).c_str()));
    // A selection made here sends no CBN_SELCHANGE: the handler runs for the operator only.
    ::SendMessageW(placed->hwnd, CB_SETCURSEL, static_cast<WPARAM>(shown), 0);
}

// An empty result means that nothing is selected or the entry could not be read.
std::string TfmMain::Chosen(WindowControl list) const {
    const int id = IdOf(list);
    const HWND hwnd = ::GetDlgItem(m_hwnd, id);
    const LRESULT index = ::SendMessageW(hwnd, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR)
        return {};
    const LRESULT length = ::SendMessageW(hwnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR)
        return {};
    // CB_GETLBTEXTLEN leaves out the terminator that CB_GETLBTEXT writes, hence the extra place
    // here and the trim below.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    ::SendMessageW(hwnd, CB_GETLBTEXT, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return platform::Utf8(text);
}

int TfmMain::ShowBox(const std::string& text, const std::string& caption, unsigned flags) {
    // The box's own loop keeps serving this window (its timer, the posted calls, its painting)
    // and keeps it disabled meanwhile: only the box takes clicks and keys.
    return platform::ShowDesktopBox(m_hwnd, text, caption, flags);
}

// Any indicator other than Waiting and Progress hides both controls.
void TfmMain::ShowBusy(BusyIndicator indicator) {
    if (Placed* waiting = Find(lbAguarde))
        ::ShowWindow(waiting->hwnd, indicator == BusyIndicator::Waiting ? SW_SHOWNA : SW_HIDE);
    if (Placed* bar = Find(ProgressBar))
        ::ShowWindow(bar->hwnd, indicator == BusyIndicator::Progress ? SW_SHOWNA : SW_HIDE);
}

// The range goes first because the bar clamps a position to its current range: from 0..100 to a
// total of 5000, a position of 300 sent first would stick at 100.
void TfmMain::SetProgress(std::uint32_t done, std::uint32_t total) {
    Placed* bar = Find(ProgressBar);
    if (!bar)
        return;
    ::SendMessageW(bar->hwnd, PBM_SETRANGE32, 0, static_cast<LPARAM>(total));
    ::SendMessageW(bar->hwnd, PBM_SETPOS, static_cast<WPARAM>(done), 0);
}

void TfmMain::LockInput(bool locked) {
    // Not by disabling the window: a window that cannot even be moved for the minutes of a
    // transfer looks hung, and a hung-looking program is the one an operator kills. The clicks
    // and keys are dropped on their way in instead (TakesInput); a box disables the window for
    // as long as it is up.
    m_inputLocked = locked;
}

// Works only if the message loop asks it before dispatching; messages sent straight to the window
// procedure do not pass here. Thread messages and those for other windows, such as a box, go
// through even while locked.
bool TfmMain::TakesInput(const MSG& message) const {
    if (!m_inputLocked || !message.hwnd ||
        (message.hwnd != m_hwnd && !::IsChild(m_hwnd, message.hwnd)))
        return true;
    const UINT kind = message.message;
    // The range includes the system keys, so Alt+F4 is dropped as well while input is locked.
    const bool key = kind >= WM_KEYFIRST && kind <= WM_KEYLAST;
    // Clicks and the wheel in the window's face; its frame (a move, the close button, which the
    // model answers) stays the operator's.
    const bool click = kind > WM_MOUSEMOVE && kind <= WM_MOUSELAST;
    return !key && !click;
}

void TfmMain::SetClosable(bool closable) {
    // Remembered because WM_INITMENUPOPUP has to grey the entry again each time the system menu
    // opens. It does not block WM_CLOSE, which still goes to the model.
    m_closable = closable;
    if (const HMENU menu = ::GetSystemMenu(m_hwnd, FALSE))
        ::EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | (closable ? MF_ENABLED : MF_GRAYED));
}

// WM_QUERYENDSESSION answers from this hold, so each hold needs its release, or the session's end
// keeps being refused until Teardown.
void TfmMain::HoldShutdown(bool held) {
    if (held)
        m_shutdown.Hold(m_hwnd, kShutdownReason);
    else
        m_shutdown.Release();
}

void TfmMain::Repaint() {
    ::RedrawWindow(m_hwnd, nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

void TfmMain::HideWindow() {
    ::ShowWindow(m_hwnd, SW_HIDE);
}

void TfmMain::StartStatusTimer(std::chrono::milliseconds interval) {
    ::SetTimer(m_hwnd, kStatusTimer, static_cast<UINT>(interval.count()), nullptr);
}

void TfmMain::StopStatusTimer() {
    ::KillTimer(m_hwnd, kStatusTimer);
}

// An exception thrown by the call surfaces later, when the window's thread runs it, and is stored
// in s_failure instead of reaching the poster.
void TfmMain::Post(std::function<void()> call) {
    m_posts.Post(std::move(call));
}

// Returns at once: the loop ends when it meets the quit message, and the window and model live on
// until the destructor.
void TfmMain::Quit(int) {
    // The window's program ends with status 0, as on Linux; the update's end was said in its box.
    ::PostQuitMessage(0);
}
