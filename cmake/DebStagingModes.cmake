# Run by cpack once it has installed the package's files into its staging
# tree, before it packs them (CPACK_PRE_BUILD_SCRIPTS).  CMake creates the
# directories of an install through the umask of the build, drwx------
# under 0077, which would leave /usr/share/doc/vorkelin unreadable to
# users once installed; every directory gets the mode dpkg-deb's packages
# have.  The files have theirs from install() already.

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        file(CHMOD "${entry}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
            GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()
