# Each library's headers are reachable only through its own include folder, which holds one link
# named like the library's source folder. A target sees its own folder and those of the
# libraries it links, so including another library's header fails to compile.
function(expose_headers target folder)  # folder: relative to the project root
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/internal)
        # internal/ stays the library's own and its tests' (see_internal_headers).
        file(GLOB headers RELATIVE ${PROJECT_SOURCE_DIR}/${folder} CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/${folder}/*.h)
        expose_header_files(${target} ${folder} ${headers})
        return()
    endif()
    set(stage ${CMAKE_BINARY_DIR}/include/${target})
    if(NOT EXISTS ${stage}/${folder})
        get_filename_component(parent ${stage}/${folder} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${stage}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} PUBLIC ${stage})
endfunction()

# The same for a library whose folder holds more than its face: only `headers` (names inside
# `folder`) are linked into the stage, so the rest of the folder stays the library's own.
function(expose_header_files target folder)
    set(stage ${CMAKE_BINARY_DIR}/include/${target}/${folder})
    if(IS_SYMLINK ${stage})  # staged whole by an earlier configure
        file(REMOVE ${stage})
    endif()
    file(MAKE_DIRECTORY ${stage})
    foreach(header ${ARGN})
        if(NOT EXISTS ${stage}/${header})
            file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder}/${header} ${stage}/${header} SYMBOLIC)
        endif()
    endforeach()
    target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/include/${target})
endfunction()

# Lets `target` (the library itself, its tests) include `folder`/internal/*.h, which no other
# library sees.
function(see_internal_headers target folder)
    set(stage ${CMAKE_BINARY_DIR}/include/internal_${folder})
    if(NOT EXISTS ${stage}/${folder}/internal)
        file(MAKE_DIRECTORY ${stage}/${folder})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder}/internal ${stage}/${folder}/internal
             SYMBOLIC)
    endif()
    target_include_directories(${target} PRIVATE ${stage})
endfunction()
