# cmake -DINPUT=<image> -DOUTPUT=<fragment> -DLENGTH=<bytes> -P EmbedFirmware.cmake
# Writes the image as the body of a C++ initialiser list, 32 bytes to a line. LENGTH is the size
# seen when the build was configured; FirmwareImageLength comes from it, so both must agree.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _bytes "${_digits} / 2")
if(NOT _bytes EQUAL LENGTH)
    message(FATAL_ERROR "${INPUT} has ${_bytes} bytes, the build was configured for ${LENGTH}")
endif()
# CMake's regex has no {n}: spell out one line's worth of hex digits.
string(REPEAT "[0-9a-f]" 64 _line)
string(REGEX REPLACE "(${_line})" "\\1\n" _hex "${_hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _hex "${_hex}")
file(WRITE "${OUTPUT}.tmp" "${_hex}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
