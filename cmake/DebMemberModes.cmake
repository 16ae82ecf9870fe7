# Run by cpack once it has made the Debian package (CPACK_POST_BUILD_SCRIPTS).
# cpack gives the members of the package's ar archive (debian-binary,
# control.tar.gz, data.tar.gz) the modes their files had on disk, which
# follow the umask of the build: rw-rw-r-- under 0002.  dpkg-deb writes
# 100644 whatever the umask; this writes the same into each member's
# header, in place: the ASCII field of 8 bytes at 40 of the header's 60.

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    file(SIZE "${deb}" size)
    file(READ "${deb}" magic LIMIT 8)
    if(NOT magic STREQUAL "!<arch>\n")
        message(FATAL_ERROR "${deb} is not an ar archive")
    endif()
    set(at 8)
    while(at LESS size)
        file(READ "${deb}" header OFFSET ${at} LIMIT 60)
        string(SUBSTRING "${header}" 40 8 mode)
        string(SUBSTRING "${header}" 48 10 length)
        string(STRIP "${length}" length)
        if(NOT mode MATCHES "^100[0-7][0-7][0-7]  $" OR NOT length MATCHES "^[0-9]+$")
            message(FATAL_ERROR "${deb}: unexpected ar member header at byte ${at}: ${header}")
        endif()
        if(NOT mode STREQUAL "100644  ")
            math(EXPR mode_at "${at} + 40")
            execute_process(COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none"
                sh "${deb}" ${mode_at} RESULT_VARIABLE status)
            if(NOT status EQUAL 0)
                message(FATAL_ERROR "${deb}: cannot write the mode of the ar member at byte ${at}")
            endif()
        endif()
        # Members start at even offsets.
        math(EXPR at "${at} + 60 + ${length} + ${length} % 2")
    endwhile()
endforeach()
