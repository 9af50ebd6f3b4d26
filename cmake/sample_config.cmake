# Writes a build_config.h whose digest accepts the sample package of make-sample-package.
#   cmake -DTOOL=<make-sample-package> -DIN=<build_config.h.in> -DOUT=<header> -P sample_config.cmake
get_filename_component(_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
execute_process(COMMAND "${TOOL}" "${_dir}/sample.pkg" OUTPUT_VARIABLE TESTED_XEX_SHA256
                RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE "${_dir}/sample.pkg")
if(NOT _rc EQUAL 0 OR NOT TESTED_XEX_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "make-sample-package failed: ${_rc} ${TESTED_XEX_SHA256}")
endif()
configure_file("${IN}" "${OUT}" @ONLY)
