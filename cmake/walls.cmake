# Each library's headers are reachable only through its own include folder, which holds one link
# named like the library's source folder. A target sees its own folder and those of the
# libraries it links, so including another library's header fails to compile.
function(expose_headers target folder)  # folder: relative to the project root
    set(stage ${CMAKE_BINARY_DIR}/include/${target})
    if(NOT EXISTS ${stage}/${folder})
        get_filename_component(parent ${stage}/${folder} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${stage}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} PUBLIC ${stage})
endfunction()
