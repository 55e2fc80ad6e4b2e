// Looks at and answers the native window from beside it, for window.sh: a console program in the
// same Wine prefix and on the same display as atualiza.exe. The window is found by its class and
// caption, each control by its id (window/FormControlIds.h). Each command prints what it saw, one
// fact a line, and the script judges it; a command that waits is bounded by its own limit.
//   window_driver find [SECONDS]              the window: its client size, screen origin, border
//   window_driver rects                       each control: its rect in client coordinates, state
//   window_driver text ID                     one control's text and state
//   window_driver where ID                    a control's centre on the screen
//   window_driver item ID TEXT [SECONDS]      the centre of TEXT in ID's open drop-down list
//   window_driver lamp                        the lamp's colour read from the screen
//   window_driver lamps SECONDS [UNTIL]       each change of the lamp, until UNTIL holds steady
//   window_driver box CAPTION TEXT ANSWER [SECONDS]   answers the window's box (IDYES, IDNO, IDOK)
//   window_driver nobox SECONDS               no box of the window appears for SECONDS
//   window_driver close [SECONDS]             WM_CLOSE; whether the window stayed
//   window_driver stays [SECONDS]             the window stays on the screen that long
// Exit 0 when the command did what it says, 1 when what it waited for did not come, 2 on usage.
// TEXT and CAPTION take \r, \n and \\ as in C.
#include "window/FormControlIds.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPoll = 20ms;               // between two looks while waiting
constexpr auto kDefaultWait = 10s;         // a wait the command line does not bound
constexpr auto kSteadyLamp = 1200ms;       // longer than a blink's half: the lamp no longer blinks
constexpr auto kCloseSettles = 1500ms;     // what WM_CLOSE does, it has done by then
constexpr UINT kAnswerTimeoutMs = 2000;    // a window that takes longer to take a message is hung
constexpr wchar_t kBoxClass[] = L"#32770"; // the system's dialog class: message boxes

struct Control {
    const char* name;
    int id;
};
constexpr Control kControls[] = {
    {"btEnviar", form_ids::btEnviar},       {"ProgressBar", form_ids::ProgressBar},
    {"Bevel3", form_ids::Bevel3},           {"Label1", form_ids::Label1},
    {"cbPorta", form_ids::cbPorta},         {"cbSpeedPC", form_ids::cbSpeedPC},
    {"Label2", form_ids::Label2},           {"lbVersion", form_ids::lbVersion},
    {"StaticText1", form_ids::StaticText1}, {"Led", form_ids::Led},
    {"lbMain", form_ids::lbMain},           {"lbRelease", form_ids::lbRelease},
    {"lbAguarde", form_ids::lbAguarde},
};

std::string Utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// One line on stdout, UTF-8 whatever the console's code page.
void Say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A text on one line: the control characters as C escapes, so that a box's "\r\n\n" reads back
// as the script wrote it.
std::string Escaped(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'\r')
            out += L"\\r";
        else if (c == L'\n')
            out += L"\\n";
        else if (c == L'\\')
            out += L"\\\\";
        else
            out += c;
    }
    return Utf8(out);
}

std::wstring Unescaped(const std::wstring& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const wchar_t next = text[++i];
        out += next == L'r' ? L'\r' : next == L'n' ? L'\n' : next;
    }
    return out;
}

std::wstring TextOf(HWND window) {
    // WM_GETTEXT, which the system carries across processes; a hung window gives up.
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kAnswerTimeoutMs,
                             &length))
        return L"";
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                        SMTO_ABORTIFHUNG, kAnswerTimeoutMs, &copied);
    text.resize(copied);
    return text;
}

bool Waited(Clock::time_point end) {
    if (Clock::now() >= end)
        return false;
    std::this_thread::sleep_for(kPoll);
    return true;
}

std::chrono::milliseconds Seconds(const std::vector<std::wstring>& args, std::size_t at,
                                  std::chrono::milliseconds otherwise) {
    if (args.size() <= at)
        return otherwise;
    return std::chrono::milliseconds(
        static_cast<long>(std::wcstod(args[at].c_str(), nullptr) * 1000));
}

HWND FindMain() {
    return FindWindowW(form_ids::kWindowClass, form_ids::kCaption);
}

HWND WaitMain(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    do {
        const HWND w = FindMain();
        if (w != nullptr && IsWindowVisible(w))
            return w;
    } while (Waited(end));
    return nullptr;
}

int ControlId(const std::wstring& name) {
    for (const Control& c : kControls)
        if (Utf8(name) == c.name)
            return c.id;
    return 0;
}

// The control's rect in its parent's client coordinates.
RECT ClientRect(HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(HWND_DESKTOP, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

POINT ScreenCentre(HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

std::string Flag(bool on) {
    return on ? "1" : "0";
}

std::string StateOf(HWND control) {
    return "visible=" + Flag(IsWindowVisible(control)) +
           " enabled=" + Flag(IsWindowEnabled(control));
}

// The lamp's centre is inside the disc's body whatever the scaling: a body colour of each
// picture, told apart by which channels are high. Anything else is the window's face: the lamp
// is hidden (the blink), or it is not drawn.
std::string LampColour(COLORREF c) {
    const int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    if (c == face)
        return "hidden";
    const auto high = [](int v) { return v >= 150; };
    const auto low = [](int v) { return v <= 110; };
    if (high(r) && high(g) && low(b))
        return "yellow";
    if (high(r) && low(g) && low(b))
        return "red";
    if (low(r) && high(g) && low(b))
        return "green";
    if (std::abs(r - g) <= 8 && std::abs(g - b) <= 8 && std::abs(r - b) <= 8)
        return "grey";
    char other[40];
    std::snprintf(other, sizeof other, "other(%d,%d,%d)", r, g, b);
    return other;
}

std::string Lamp(HWND main) {
    const HWND led = GetDlgItem(main, form_ids::Led);
    if (led == nullptr)
        return "none";
    const POINT at = ScreenCentre(led);
    const HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, at.x, at.y);
    ReleaseDC(nullptr, screen);
    return LampColour(c);
}

int Find(const std::vector<std::wstring>& args) {
    const HWND main = WaitMain(Seconds(args, 2, kDefaultWait));
    if (main == nullptr) {
        Say("no-window");
        return 1;
    }
    RECT client{};
    GetClientRect(main, &client);
    POINT origin{0, 0};
    ClientToScreen(main, &origin);
    const LONG style = GetWindowLongW(main, GWL_STYLE);
    char line[200];
    std::snprintf(line, sizeof line, "client %ldx%ld at %ld,%ld", client.right, client.bottom,
                  origin.x, origin.y);
    Say(line);
    Say("sysmenu=" + Flag(style & WS_SYSMENU) + " minimize=" + Flag(style & WS_MINIMIZEBOX) +
        " maximize=" + Flag(style & WS_MAXIMIZEBOX) + " sizable=" + Flag(style & WS_THICKFRAME) +
        " " + StateOf(main));
    return 0;
}

int Rects(const std::vector<std::wstring>&) {
    const HWND main = FindMain();
    if (main == nullptr) {
        Say("no-window");
        return 1;
    }
    for (const Control& c : kControls) {
        const HWND control = GetDlgItem(main, c.id);
        if (control == nullptr) {
            Say(std::string(c.name) + " missing");
            continue;
        }
        const RECT r = ClientRect(control);
        char line[120];
        std::snprintf(line, sizeof line, "%s %ld %ld %ld %ld ", c.name, r.left, r.top,
                      r.right - r.left, r.bottom - r.top);
        Say(line + StateOf(control) + " text=" + Escaped(TextOf(control)));
    }
    return 0;
}

HWND NamedControl(const std::vector<std::wstring>& args) {
    const HWND main = FindMain();
    const int id = args.size() > 2 ? ControlId(args[2]) : 0;
    if (main == nullptr || id == 0)
        return nullptr;
    return GetDlgItem(main, id);
}

int Text(const std::vector<std::wstring>& args) {
    const HWND control = NamedControl(args);
    if (control == nullptr) {
        Say("no-control");
        return 1;
    }
    std::string extra;
    if (ControlId(args[2]) == form_ids::ProgressBar) {
        const LRESULT position = SendMessageW(control, PBM_GETPOS, 0, 0);
        const LRESULT top = SendMessageW(control, PBM_GETRANGE, FALSE, 0);
        extra = " position=" + std::to_string(position) + " of " + std::to_string(top);
    }
    Say(StateOf(control) + extra + " text=" + Escaped(TextOf(control)));
    return 0;
}

int Where(const std::vector<std::wstring>& args) {
    const HWND control = NamedControl(args);
    if (control == nullptr) {
        Say("no-control");
        return 1;
    }
    const POINT at = ScreenCentre(control);
    Say(std::to_string(at.x) + " " + std::to_string(at.y));
    return 0;
}

// The drop-down list of a combo box is a window of its own while it is open. Only messages that
// carry no pointer, or a text the system carries across processes, reach the window's process: a
// pointer of this process in another message would be read there (CB_GETCOMBOBOXINFO crashes it).
BOOL CALLBACK OpenList(HWND window, LPARAM data) {
    wchar_t name[16];
    if (GetClassNameW(window, name, 16) == 0 || std::wcscmp(name, L"ComboLBox") != 0 ||
        !IsWindowVisible(window))
        return TRUE;
    *reinterpret_cast<HWND*>(data) = window;
    return FALSE;
}

int ItemIndex(HWND combo, const std::wstring& wanted) {
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, i, 0);
        if (length < 0)
            continue;
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length));
        if (text == wanted)
            return static_cast<int>(i);
    }
    return -1;
}

int Item(const std::vector<std::wstring>& args) {
    const HWND combo = NamedControl(args);
    if (combo == nullptr || args.size() < 4) {
        Say("no-control");
        return 1;
    }
    const int index = ItemIndex(combo, args[3]);
    if (index < 0) {
        Say("no-item");
        return 1;
    }
    const auto end = Clock::now() + Seconds(args, 4, kDefaultWait);
    HWND list = nullptr;
    do {
        EnumWindows(OpenList, reinterpret_cast<LPARAM>(&list));
    } while (list == nullptr && Waited(end));
    if (list == nullptr) {
        Say("list-closed");
        return 1;
    }
    const auto height = static_cast<LONG>(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
    const auto top = static_cast<LONG>(SendMessageW(list, LB_GETTOPINDEX, 0, 0));
    RECT client{};
    GetClientRect(list, &client);
    POINT at{client.right / 2, (index - top) * height + height / 2};
    if (at.y < 0 || at.y >= client.bottom) {
        Say("item-not-shown");
        return 1;
    }
    ClientToScreen(list, &at);
    Say(std::to_string(at.x) + " " + std::to_string(at.y));
    return 0;
}

int LampNow(const std::vector<std::wstring>&) {
    const HWND main = FindMain();
    if (main == nullptr) {
        Say("no-window");
        return 1;
    }
    Say(Lamp(main));
    return 0;
}

// Every change of colour, with the milliseconds since the start, until UNTIL has held longer than
// a blink (exit 0) or the time is up (exit 1). Without UNTIL, the changes for the whole time.
int Lamps(const std::vector<std::wstring>& args) {
    const HWND main = FindMain();
    if (main == nullptr || args.size() < 3) {
        Say("no-window");
        return 1;
    }
    const std::string until = args.size() > 3 ? Utf8(args[3]) : "";
    const auto start = Clock::now();
    const auto end = start + Seconds(args, 2, kDefaultWait);
    std::string last;
    auto since = start;
    do {
        const std::string now = Lamp(main);
        if (now != last) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            Say(std::to_string(ms.count()) + " " + now);
            last = now;
            since = Clock::now();
        }
        if (!until.empty() && last == until && Clock::now() - since >= kSteadyLamp) {
            Say("steady " + until);
            return 0;
        }
    } while (Waited(end));
    return until.empty() ? 0 : 1;
}

struct BoxSearch {
    HWND owner;
    HWND found;
};

BOOL CALLBACK OwnedBox(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<BoxSearch*>(data);
    wchar_t name[16];
    if (GetClassNameW(window, name, 16) == 0 || std::wcscmp(name, kBoxClass) != 0 ||
        !IsWindowVisible(window) || GetWindow(window, GW_OWNER) != search->owner)
        return TRUE;
    search->found = window;
    return FALSE;
}

HWND WindowBox(HWND main) {
    BoxSearch search{main, nullptr};
    EnumWindows(OwnedBox, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A message box's text is its one static control that holds text (the icon's holds none).
std::wstring BoxText(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[16];
        if (GetClassNameW(child, name, 16) == 0 || _wcsicmp(name, L"Static") != 0)
            continue;
        const std::wstring text = TextOf(child);
        if (!text.empty())
            return text;
    }
    return L"";
}

int Answer(const std::wstring& name) {
    if (name == L"IDYES")
        return IDYES;
    if (name == L"IDNO")
        return IDNO;
    if (name == L"IDOK")
        return IDOK;
    return 0;
}

int Box(const std::vector<std::wstring>& args) {
    if (args.size() < 5 || Answer(args[4]) == 0) {
        Say("usage: box CAPTION TEXT IDYES|IDNO|IDOK [SECONDS]");
        return 2;
    }
    const std::wstring caption = Unescaped(args[2]);
    const std::wstring text = Unescaped(args[3]);
    const int answer = Answer(args[4]);
    const HWND main = FindMain();
    if (main == nullptr) {
        Say("no-window");
        return 1;
    }
    const auto end = Clock::now() + Seconds(args, 5, kDefaultWait);
    HWND box = nullptr;
    do {
        box = WindowBox(main);
    } while (box == nullptr && Waited(end));
    if (box == nullptr) {
        Say("no-box");
        return 1;
    }
    const std::wstring shownCaption = TextOf(box);
    const std::wstring shownText = BoxText(box);
    Say("box caption=" + Escaped(shownCaption) + " text=" + Escaped(shownText));
    if (shownCaption != caption || shownText != text) {
        Say("other-box");
        return 1;
    }
    const HWND button = GetDlgItem(box, answer);
    if (button == nullptr) {
        Say("no-button");
        return 1;
    }
    // As a click on the button does it: the button tells its box it was pressed.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    const auto gone = Clock::now() + Seconds(args, 5, kDefaultWait);
    do {
        if (!IsWindow(box) || !IsWindowVisible(box)) {
            Say("answered");
            return 0;
        }
    } while (Waited(gone));
    Say("box-stayed");
    return 1;
}

int NoBox(const std::vector<std::wstring>& args) {
    const HWND main = FindMain();
    if (main == nullptr) {
        Say("no-window");
        return 1;
    }
    const auto end = Clock::now() + Seconds(args, 2, kDefaultWait);
    do {
        if (const HWND box = WindowBox(main)) {
            Say("box caption=" + Escaped(TextOf(box)) + " text=" + Escaped(BoxText(box)));
            return 1;
        }
    } while (Waited(end));
    Say("no-box");
    return 0;
}

int Close(const std::vector<std::wstring>& args) {
    const HWND main = FindMain();
    if (main == nullptr) {
        Say("no-window");
        return 1;
    }
    PostMessageW(main, WM_CLOSE, 0, 0);
    const auto end = Clock::now() + Seconds(args, 2, kCloseSettles);
    do {
        if (!IsWindow(main) || !IsWindowVisible(main)) {
            Say("gone");
            return 0;
        }
    } while (Waited(end));
    Say("stayed");
    return 0;
}

// The window stays on the screen for SECONDS: what was asked of it did not close it.
int Stays(const std::vector<std::wstring>& args) {
    const HWND main = FindMain();
    if (main == nullptr) {
        Say("no-window");
        return 1;
    }
    const auto end = Clock::now() + Seconds(args, 2, kCloseSettles);
    do {
        if (!IsWindow(main) || !IsWindowVisible(main)) {
            Say("gone");
            return 1;
        }
    } while (Waited(end));
    Say("stayed");
    return 0;
}

struct Command {
    const wchar_t* name;
    int (*run)(const std::vector<std::wstring>&);
};
constexpr Command kCommands[] = {
    {L"find", Find},   {L"rects", Rects},  {L"text", Text},   {L"where", Where},
    {L"item", Item},   {L"lamp", LampNow}, {L"lamps", Lamps}, {L"box", Box},
    {L"nobox", NoBox}, {L"close", Close},  {L"stays", Stays},
};

} // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY); // "\n" ends a line, as the script reads it
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args(argv, argv + argc);
    LocalFree(argv);
    if (args.size() >= 2)
        for (const Command& c : kCommands)
            if (args[1] == c.name)
                return c.run(args);
    Say("usage: window_driver find|rects|text|where|item|lamp|lamps|box|nobox|close|stays ...");
    return 2;
}
