# atualiza_check_firmware(<file> <version>): stops the configure run unless <file> can be sent
# to the printer (non-empty, at most 65535 blocks of 1020 bytes) and <version> is the printer's
# eight-character version text. Sets ATUALIZA_FIRMWARE_SIZE in the caller.
function(atualiza_check_firmware file version)
    string(LENGTH "${version}" _length)
    if(NOT _length EQUAL 8)
        message(FATAL_ERROR "ATUALIZA_FIRMWARE_VERSION must be 8 characters, got '${version}'")
    endif()
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
        message(FATAL_ERROR "ATUALIZA_FIRMWARE_FILE '${file}' is not a file")
    endif()
    file(SIZE "${file}" _size)
    if(_size EQUAL 0)
        message(FATAL_ERROR "ATUALIZA_FIRMWARE_FILE '${file}' is empty")
    endif()
    math(EXPR _largest "65535 * 1020") # the block count is a 16-bit field
    if(_size GREATER _largest)
        message(FATAL_ERROR
            "ATUALIZA_FIRMWARE_FILE '${file}' has ${_size} bytes, more than ${_largest}")
    endif()
    set(ATUALIZA_FIRMWARE_SIZE ${_size} PARENT_SCOPE)
endfunction()

# Run as a script (cmake -DFILE=... -DVERSION=... -P CheckFirmware.cmake) for the tests.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    atualiza_check_firmware("${FILE}" "${VERSION}")
endif()
