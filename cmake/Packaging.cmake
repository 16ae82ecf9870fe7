# Installs the manual page and describes the Debian package that
# `cpack -G DEB` builds from an install into /usr.

set(VORKELIN_MANPAGE ${PROJECT_SOURCE_DIR}/man/vorkelin.1)

# Debian installs manual pages compressed with gzip -9n: -n keeps the name
# and time out of the header, so the same page gives the same bytes.
find_program(VORKELIN_GZIP gzip)
if(VORKELIN_GZIP)
    set(manpage_gz ${PROJECT_BINARY_DIR}/man/vorkelin.1.gz)
    add_custom_command(OUTPUT ${manpage_gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${CMAKE_COMMAND} -E copy ${VORKELIN_MANPAGE} ${PROJECT_BINARY_DIR}/man/vorkelin.1
        COMMAND ${VORKELIN_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/vorkelin.1
        DEPENDS ${VORKELIN_MANPAGE}
        COMMENT "Compressing the manual page"
        VERBATIM)
    add_custom_target(vorkelin_manpage ALL DEPENDS ${manpage_gz})
    install(FILES ${manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    install(FILES ${VORKELIN_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(VORKELIN_MAINTAINER "vorkelin maintainers <maintainers@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# What Debian wants in every package's /usr/share/doc: the licence, in its
# machine-readable copyright format, and a changelog, which for a package
# that is its own upstream is changelog.gz, compressed like the page.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
if(VORKELIN_GZIP)
    set(changelog_gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
    add_custom_command(OUTPUT ${changelog_gz}
        COMMAND ${VORKELIN_GZIP} -9nkf ${PROJECT_BINARY_DIR}/doc/changelog
        DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog
        COMMENT "Compressing the changelog"
        VERBATIM)
    add_custom_target(vorkelin_changelog ALL DEPENDS ${changelog_gz})
    install(FILES ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
    install(FILES ${PROJECT_BINARY_DIR}/doc/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The same commit gives the same package, byte for byte, wherever, whenever
# and by whomever it is built.  Directories get their modes here, not from
# the umask of the build (drwxrwxr-x under 0002), and so do the members of
# the .deb itself (cmake/DebMemberModes.cmake); every file's time is the
# sources' (cmake/CPackProjectConfig.cmake.in), not the build's.  The rest
# comes out the same by itself: owner root, the files' modes from
# install(), manual page and changelog compressed without name or time.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
find_program(VORKELIN_GIT git)
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake.in
    ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebMemberModes.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorkelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORKELIN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Stripped as dh_strip strips a program: the compiler's .comment and the
# .note section go too, which strip(1) alone keeps.
if(CMAKE_STRIP)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vorkelin\")
        endif()
    ")
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORKELIN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary first and indents each line that follows.
set(CPACK_PACKAGE_DESCRIPTION "vorkelin start detaches a daemon by the double fork; the daemon
records its process ID in /tmp/vorkelin.pid and reports once a second on
the standard output of the start command. vorkelin stop checks that the
file names that daemon, ends it with SIGTERM and removes the file.")
# The init script and its log's rotation are conffiles, as Debian has
# every file in /etc; the maintainer scripts register the init script
# with sysvinit or OpenRC, disabled, and forget it on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(VORKELIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VORKELIN_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
endif()

# `make package_source` packs the sources, not build trees or history.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/")

include(CPack)
