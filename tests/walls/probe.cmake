# Builds one wall probe, which must fail, and for the reason it stands for: the compiler must
# refuse the header the probe includes, so that a probe broken some other way (a typo, a moved
# header that now exists nowhere) cannot pass. EXPECT replaces that reason with a pattern of its
# own.
# cmake -DBUILD_DIR=... -DTARGET=wall_x -DSOURCE=probe.cpp [-DEXPECT=regex] -P probe.cmake
if(NOT EXPECT)
    file(STRINGS ${SOURCE} includes REGEX "^#include")
    if(NOT includes)
        message(FATAL_ERROR "${SOURCE} includes nothing")
    endif()
    list(GET includes 0 line)
    string(REGEX REPLACE "^#include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" header "${line}")
    string(REGEX REPLACE "([][.+*?()^$|\\\\])" "\\\\\\1" header "${header}")
    # GCC: "fatal error: a/b.h: No such file or directory"; clang: "fatal error: 'a/b.h' file
    # not found".
    set(EXPECT "error: '?${header}'?(: No such file or directory| file not found)")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET} compiled, but must not")
endif()
if(NOT output MATCHES "${EXPECT}")
    message(FATAL_ERROR "${TARGET} failed, but not as expected (${EXPECT}):\n${output}")
endif()
message(STATUS "${TARGET} refused as expected")
