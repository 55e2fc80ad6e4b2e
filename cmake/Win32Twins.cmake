# The Windows build: each POSIX file of a library is swapped for its Win32 twin (same header,
# same behaviour), files with no Windows use are left out, and the executable is the command
# line alone. Included from src/CMakeLists.txt once the libraries are defined.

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
target_sources(atualiza_platform PRIVATE platform/SystemErrorWin32.cpp platform/WideTextWin32.cpp)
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

add_executable(atualiza main.cpp window/NoWindowWin32.cpp)
target_link_libraries(atualiza PRIVATE atualiza_cli)
install(TARGETS atualiza RUNTIME DESTINATION bin)
