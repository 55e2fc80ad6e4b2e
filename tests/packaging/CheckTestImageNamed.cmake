# The package of a build with the test image says so in its version and summary.
include(${CONFIG})
if(NOT CPACK_PACKAGE_VERSION MATCHES "~testimage$")
    message(FATAL_ERROR "package version ${CPACK_PACKAGE_VERSION} does not name the test image")
endif()
if(NOT CPACK_PACKAGE_DESCRIPTION_SUMMARY MATCHES "test build")
    message(FATAL_ERROR "package summary does not say test build: ${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
