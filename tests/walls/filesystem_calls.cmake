# Fails when product code outside files/ calls the file system itself instead of through files/
# (which alone knows the long-path form Windows needs). A compiler cannot refuse a function by
# name, so the sources are read: std::filesystem's operations, under that name or any alias of
# it, the standard library's own ways to open a file, and the POSIX calls on a path.
# cmake -DROOTS="dir;file;..." -P filesystem_calls.cmake
set(OPERATIONS
    absolute canonical weakly_canonical relative proximate copy copy_file copy_symlink
    create_directory create_directories create_hard_link create_symlink create_directory_symlink
    current_path exists equivalent file_size hard_link_count last_write_time permissions
    read_symlink remove remove_all rename resize_file space status symlink_status
    temp_directory_path is_block_file is_character_file is_directory is_empty is_fifo is_other
    is_regular_file is_socket is_symlink)
list(JOIN OPERATIONS "|" operations)
# Types whose construction or use reads the disk.
set(readers "directory_iterator|recursive_directory_iterator|directory_entry")

set(sources)
foreach(root IN LISTS ROOTS)
    if(IS_DIRECTORY ${root})
        file(GLOB_RECURSE found ${root}/*.cpp ${root}/*.h)
        list(APPEND sources ${found})
    else()
        list(APPEND sources ${root})
    endif()
endforeach()
if(NOT sources)
    message(FATAL_ERROR "no sources to check in: ${ROOTS}")
endif()

set(offences)
foreach(source IN LISTS sources)
    file(READ ${source} text)
    # std::filesystem and every alias the file gives it.
    set(prefixes "std::filesystem::")
    string(REGEX MATCHALL "namespace[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*(::)?std::filesystem"
           aliases "${text}")
    foreach(alias IN LISTS aliases)
        string(REGEX REPLACE "namespace[ \t]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1::" alias "${alias}")
        list(APPEND prefixes ${alias})
    endforeach()
    list(JOIN prefixes "|" prefix)
    string(REPLACE "::" "[ \t\n]*::[ \t\n]*" prefix "${prefix}")
    set(patterns
        "(${prefix})(${operations})[ \t\n]*[(]"
        "(${prefix})(${readers})"
        "using[ \t]+namespace[ \t]+(::)?std::filesystem"
        "using[ \t]+(::)?std::filesystem::(${operations})"
        "(^|[^A-Za-z0-9_])(std::)?_?w?fopen[ \t]*[(]"
        "std::(i|o)?fstream"
        "(^|[^A-Za-z0-9_])::(stat|lstat|access|open|unlink|rename|mkdir|rmdir|opendir)[ \t]*[(]")
    foreach(pattern IN LISTS patterns)
        string(REGEX MATCHALL "${pattern}" hits "${text}")
        foreach(hit IN LISTS hits)
            string(REGEX REPLACE "[ \t\n]+" "" hit "${hit}")
            list(APPEND offences "${source}: ${hit}")
        endforeach()
    endforeach()
endforeach()

if(offences)
    list(JOIN offences "\n  " listed)
    message(FATAL_ERROR "File-system calls outside files/ (use files/ instead):\n  ${listed}")
endif()
list(LENGTH sources count)
message(STATUS "No file-system calls outside files/ in ${count} sources")
