# The Windows build: each POSIX file of a library is swapped for its Win32 twin (same header,
# same behaviour), files with no Windows use are left out, and two programs are made: the window
# (atualiza.exe, window subsystem, the native face of the window model) and the command line
# (atualiza-cli.exe, console subsystem). Included from src/CMakeLists.txt once the libraries are
# defined.

# atualiza_swap_sources(TARGET [OLD NEW]...): NEW replaces OLD; NEW "-" leaves OLD out.
function(atualiza_swap_sources target)
    get_target_property(_sources ${target} SOURCES)
    set(_pairs ${ARGN})
    list(LENGTH _pairs _n)
    math(EXPR _last "${_n} - 1")
    foreach(_i RANGE 0 ${_last} 2)
        math(EXPR _j "${_i} + 1")
        list(GET _pairs ${_i} _old)
        list(GET _pairs ${_j} _new)
        list(FIND _sources ${_old} _at)
        if(_at LESS 0)
            message(FATAL_ERROR "${target} has no ${_old} to swap")
        endif()
        list(REMOVE_AT _sources ${_at})
        if(NOT _new STREQUAL "-")
            list(APPEND _sources ${_new})
        endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${_sources})
endfunction()

atualiza_swap_sources(atualiza_platform
    platform/Signals.cpp platform/SignalsWin32.cpp
    platform/LineWakeup.cpp platform/LineWakeupWin32.cpp
    platform/WakeEvent.cpp -
    platform/Net.cpp platform/NetWin32.cpp
    platform/Process.cpp platform/ProcessWin32.cpp
    platform/RegularFile.cpp platform/RegularFileWin32.cpp
    platform/Environment.cpp platform/EnvironmentWin32.cpp
    platform/ChildProcess.cpp platform/ChildProcessWin32.cpp
    platform/Language.cpp platform/LanguageWin32.cpp)
target_sources(atualiza_platform PRIVATE platform/SystemErrorWin32.cpp platform/WideTextWin32.cpp
    platform/DesktopWin32.cpp)
atualiza_swap_sources(atualiza_inhibit platform/Inhibitor.cpp platform/InhibitorWin32.cpp)
atualiza_swap_sources(atualiza_ports
    ports/TtyPort.cpp ports/Win32Port.cpp
    ports/TtyLock.cpp -
    ports/PortNames.cpp ports/PortNamesWin32.cpp
    ports/PortOpenAdvice.cpp ports/PortOpenAdviceWin32.cpp)
# No window: the command line's text says so.
atualiza_swap_sources(atualiza_cli cli/ThisBuild.cpp cli/ThisBuildWin32.cpp)

# Windows XP's headers would hide what the twins use (CancelIoEx, WSAPoll); <windows.h> keeps its
# min/max macros to itself.
target_compile_definitions(atualiza_platform PUBLIC _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN
    NOMINMAX UNICODE _UNICODE)
target_link_libraries(atualiza_platform PUBLIC ws2_32 shell32 psapi) # psapi: a child's peak memory

# The command line, a console program: with no command it says how it is used.
add_executable(atualiza-cli main.cpp window/NoWindowWin32.cpp)
target_link_libraries(atualiza-cli PRIVATE atualiza_cli)

# The window: its resources (manifest, icon, lamps) compiled in, no console.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_res ${PROJECT_SOURCE_DIR}/resources)
set(_icon_sizes 16 24 32 48 64)
list(TRANSFORM _icon_sizes PREPEND ${_res}/icons/atualiza- OUTPUT_VARIABLE _icon_pngs)
list(TRANSFORM _icon_pngs APPEND .png)
set(ATUALIZA_ICON ${CMAKE_CURRENT_BINARY_DIR}/atualiza.ico)
add_custom_command(OUTPUT ${ATUALIZA_ICON}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/png_icon.py ${ATUALIZA_ICON}
        ${_icon_pngs}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/png_icon.py ${_icon_pngs}
    COMMENT "Packing the window's icon")
set(ATUALIZA_MANIFEST ${_res}/windows/atualiza.manifest)
set(ATUALIZA_RESOURCES ${_res})
configure_file(${_res}/windows/atualiza.rc.in ${CMAKE_CURRENT_BINARY_DIR}/atualiza.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/atualiza.rc PROPERTIES
    OBJECT_DEPENDS "${ATUALIZA_ICON};${ATUALIZA_MANIFEST};${_res}/led_grey.bmp;${_res}/led_yellow.bmp;${_res}/led_red.bmp;${_res}/led_green.bmp")
add_executable(atualiza WIN32 window/ProgramWin32.cpp window/MainWindowWin32.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/atualiza.rc)
atualiza_include_root(atualiza window) # the face's own headers
target_link_libraries(atualiza PRIVATE atualiza_window_model atualiza_trace comctl32 msimg32)
install(TARGETS atualiza atualiza-cli RUNTIME DESTINATION bin)
