// The native window's names for its form and controls, shared by the window and by whatever
// drives it from outside (an operator's tools, the tests): the window is found by its class and
// caption, each control by its id, so no one depends on the controls' order or position.
#pragma once

namespace form_ids {

inline constexpr wchar_t kWindowClass[] = L"TfmMain";
inline constexpr wchar_t kCaption[] = L"TALVIK TECNOLOGIA";

// Control ids (GetDlgCtrlID), one per control of the form.
enum ControlId : int {
    btEnviar = 101,
    ProgressBar = 102,
    Bevel3 = 103,
    Label1 = 104,
    cbPorta = 105,
    cbSpeedPC = 106,
    Label2 = 107,
    lbVersion = 108,
    StaticText1 = 109,
    Led = 110,
    lbMain = 111,
    lbRelease = 112,
    lbAguarde = 113,
};

} // namespace form_ids
