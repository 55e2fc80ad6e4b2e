// The installer's hand on the system PATH: adds or removes one folder in the registry value
// without ever reading it through a fixed-size buffer, so that a PATH of any length comes back
// whole, every other entry as it was and where it was (the installer's own strings stop at 1024
// characters: a longer PATH read there arrives empty).
//   atualiza-path add DIR      DIR last in the PATH, unless an entry already names it
//   atualiza-path remove DIR   every entry that names DIR taken out
// Exit: 0 changed, 2 nothing to change (add: already there; remove: not there), 1 failed.
// A window program with no window, so that the installer flashes no console.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

constexpr wchar_t kKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr wchar_t kValue[] = L"Path";
constexpr int kChanged = 0;
constexpr int kFailed = 1;
constexpr int kUnchanged = 2;

// An entry names `dir` when they are the same text, ignoring case, a trailing backslash and
// surrounding spaces or quotes, as Windows looks a program up.
std::wstring Plain(std::wstring entry) {
    const auto drop = [](wchar_t c) { return c == L' ' || c == L'"'; };
    while (!entry.empty() && drop(entry.back()))
        entry.pop_back();
    std::size_t start = 0;
    while (start < entry.size() && drop(entry[start]))
        ++start;
    entry.erase(0, start);
    while (entry.size() > 1 && entry.back() == L'\\')
        entry.pop_back();
    return entry;
}

bool Names(const std::wstring& entry, const std::wstring& dir) {
    const std::wstring a = Plain(entry);
    const std::wstring b = Plain(dir);
    return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::vector<std::wstring> Split(const std::wstring& path) {
    std::vector<std::wstring> entries;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = path.find(L';', from);
        entries.push_back(path.substr(from, at - from));
        if (at == std::wstring::npos)
            return entries;
        from = at + 1;
    }
}

// The value as stored (%SystemRoot% left unexpanded) and its type; false when it cannot be read.
// A missing value is an empty PATH.
bool Read(HKEY key, std::wstring& path, DWORD& type) {
    for (int attempt = 0; attempt < 8; ++attempt) { // it may grow between two calls
        DWORD bytes = 0;
        LSTATUS rc = ::RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &bytes);
        if (rc == ERROR_FILE_NOT_FOUND) {
            path.clear();
            type = REG_EXPAND_SZ;
            return true;
        }
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        rc = ::RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                                &got);
        if (rc == ERROR_MORE_DATA)
            continue;
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        std::size_t n = got / sizeof(wchar_t);
        while (n > 0 && buf[n - 1] == L'\0') // stored with or without its terminator
            --n;
        path.assign(buf.data(), n);
        return true;
    }
    return false;
}

bool Write(HKEY key, const std::wstring& path, DWORD type) {
    return ::RegSetValueExW(key, kValue, 0, type, reinterpret_cast<const BYTE*>(path.c_str()),
                            static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

int Run(const std::wstring& verb, const std::wstring& dir) {
    if ((verb != L"add" && verb != L"remove") || Plain(dir).empty())
        return kFailed;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS)
        return kFailed;
    std::wstring path;
    DWORD type = REG_EXPAND_SZ;
    int result = kFailed;
    if (Read(key, path, type)) {
        const std::vector<std::wstring> entries = Split(path);
        bool there = false;
        for (const std::wstring& entry : entries)
            there = there || Names(entry, dir);
        if (verb == L"add") {
            if (there) {
                result = kUnchanged;
            } else {
                if (!path.empty() && path.back() != L';')
                    path += L';';
                result = Write(key, path + dir, type) ? kChanged : kFailed;
            }
        } else if (!there) {
            result = kUnchanged;
        } else {
            // The other entries, empty ones too, as they were and in their order.
            std::wstring kept;
            bool first = true;
            for (const std::wstring& entry : entries) {
                if (Names(entry, dir))
                    continue;
                if (!first)
                    kept += L';';
                kept += entry;
                first = false;
            }
            result = Write(key, kept, type) ? kChanged : kFailed;
        }
    }
    ::RegCloseKey(key);
    return result;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    const int rc = argv != nullptr && argc == 3 ? Run(argv[1], argv[2]) : kFailed;
    ::LocalFree(argv);
    return rc;
}
