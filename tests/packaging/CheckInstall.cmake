# cmake -DBUILD_DIR=... -DPREFIX=... -DAPP_ID=... -P CheckInstall.cmake
# Installs the build into a scratch prefix and checks that every file the desktop needs is there.
file(REMOVE_RECURSE ${PREFIX})
# A DESTDIR left in the environment would send the files somewhere else.
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${_rc}):\n${_out}")
endif()

set(_expected
    bin/atualiza
    bin/atualiza-sim
    share/applications/${APP_ID}.desktop
    share/metainfo/${APP_ID}.metainfo.xml
    share/icons/hicolor/scalable/apps/atualiza.svg)
foreach(_size IN ITEMS 16 24 32 48 64)
    list(APPEND _expected share/icons/hicolor/${_size}x${_size}/apps/atualiza.png)
endforeach()

set(_missing)
foreach(_file IN LISTS _expected)
    if(NOT EXISTS ${PREFIX}/${_file})
        list(APPEND _missing ${_file})
    endif()
endforeach()
foreach(_exe IN ITEMS bin/atualiza bin/atualiza-sim)
    if(EXISTS ${PREFIX}/${_exe} AND NOT IS_DIRECTORY ${PREFIX}/${_exe})
        execute_process(COMMAND test -x ${PREFIX}/${_exe} RESULT_VARIABLE _x)
        if(NOT _x EQUAL 0)
            list(APPEND _missing "${_exe} (not executable)")
        endif()
    endif()
endforeach()
if(_missing)
    list(JOIN _missing "\n  " _list)
    message(FATAL_ERROR "missing from ${PREFIX}:\n  ${_list}")
endif()

# The launcher and the AppStream file must point at each other and at the installed icon.
file(READ ${PREFIX}/share/applications/${APP_ID}.desktop _desktop)
foreach(_line IN ITEMS "Exec=atualiza\n" "Icon=atualiza\n")
    string(FIND "${_desktop}" "${_line}" _at)
    if(_at EQUAL -1)
        message(FATAL_ERROR "${APP_ID}.desktop lacks '${_line}'")
    endif()
endforeach()
file(READ ${PREFIX}/share/metainfo/${APP_ID}.metainfo.xml _meta)
foreach(_tag IN ITEMS "<id>${APP_ID}</id>"
                      "<launchable type=\"desktop-id\">${APP_ID}.desktop</launchable>")
    string(FIND "${_meta}" "${_tag}" _at)
    if(_at EQUAL -1)
        message(FATAL_ERROR "${APP_ID}.metainfo.xml lacks '${_tag}'")
    endif()
endforeach()
