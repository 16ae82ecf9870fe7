# Installs the manual page and the documents of /usr/share/doc, and
# describes the Debian package that `cpack -G DEB` builds from an install
# into /usr.  The package's version is the project's unless
# -DCPACK_PACKAGE_VERSION=... gives another (a packager's revision, or a
# newer one to try an upgrade with), and its maintainer is
# VORKELIN_MAINTAINER.

if(NOT DEFINED CPACK_PACKAGE_VERSION)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
endif()

# The installed page names the program and its version in its footer
# (.Os), written in as the page is copied: the version is said once, in
# project(), and the source's .Os stays empty, as mandoc -Tlint wants it.
set(VORKELIN_MANPAGE_SOURCE ${PROJECT_SOURCE_DIR}/man/vorkelin.1)
set(VORKELIN_MANPAGE ${PROJECT_BINARY_DIR}/man/vorkelin.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORKELIN_MANPAGE_SOURCE})
file(READ ${VORKELIN_MANPAGE_SOURCE} manpage)
string(REGEX REPLACE "\n[.]Os[^\n]*" "\n.Os vorkelin ${PROJECT_VERSION}" manpage "${manpage}")
# Written only when it changes, which would otherwise rebuild the page.
set(written "")
if(EXISTS ${VORKELIN_MANPAGE})
    file(READ ${VORKELIN_MANPAGE} written)
endif()
if(NOT written STREQUAL manpage)
    file(WRITE ${VORKELIN_MANPAGE} "${manpage}")
endif()

# Debian installs manual pages and documents of more than 4 kB compressed
# with gzip -9n: -n keeps the name and time out of the header, so the same
# text gives the same bytes.
find_program(VORKELIN_GZIP gzip)
function(vorkelin_install_compressed source destination)
    get_filename_component(name ${source} NAME)
    if(NOT VORKELIN_GZIP)
        install(FILES ${source} DESTINATION ${destination})
        return()
    endif()
    set(copy ${PROJECT_BINARY_DIR}/gz/${name})
    add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
        COMMAND ${VORKELIN_GZIP} -9nf ${copy}
        DEPENDS ${source}
        COMMENT "Compressing ${name}"
        VERBATIM)
    string(MAKE_C_IDENTIFIER ${name} target)
    add_custom_target(vorkelin_gz_${target} ALL DEPENDS ${copy}.gz)
    install(FILES ${copy}.gz DESTINATION ${destination})
endfunction()
vorkelin_install_compressed(${VORKELIN_MANPAGE} ${CMAKE_INSTALL_MANDIR}/man1)
vorkelin_install_compressed(${PROJECT_SOURCE_DIR}/README.md ${CMAKE_INSTALL_DOCDIR})

set(VORKELIN_MAINTAINER "vorkelin maintainers <maintainers@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# What Debian wants in every package's /usr/share/doc: the licence, in its
# machine-readable copyright format, and a changelog, which for a package
# that is its own upstream is changelog.gz, compressed like the page; and
# the README.
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
vorkelin_install_compressed(${PROJECT_BINARY_DIR}/doc/changelog ${CMAKE_INSTALL_DOCDIR})

# The same commit gives the same package, byte for byte, wherever, whenever
# and by whomever it is built.  The directories of the package get their
# modes once CPack has installed into its staging tree
# (cmake/DebStagingModes.cmake), since CMake creates them through the
# umask of the build (drwx------ under 0077), and so do the members of the
# .deb itself (cmake/DebMemberModes.cmake); every file's time is the
# sources' (cmake/CPackProjectConfig.cmake.in), not the build's.  The rest
# comes out the same by itself: owner root, the files' modes from
# install(), manual page and changelog compressed without name or time.
find_program(VORKELIN_GIT git)
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake.in
    ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebStagingModes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebMemberModes.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorkelin)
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
# The init script, its settings and its log's rotation are conffiles, as
# Debian has every file in /etc.  The maintainer scripts do what
# dh_installinit and dh_installsystemd would have them do for a service
# installed disabled (packaging/debian/postinst says what).  prerm runs
# invoke-rc.d --skip-systemd-native, which init-system-helpers 1.54 has.
set(debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian}/conffiles ${debian}/preinst ${debian}/postinst ${debian}/prerm
    ${debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
find_program(VORKELIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VORKELIN_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
endif()

# `make package_source` packs the sources, not build trees or history.
set(CPACK_SOURCE_GENERATOR TGZ)
# (A bracket, not a backslash: CPack writes the list into a file of CMake
# code that it reads back, where "\\." is no escape.)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build[^/]*/")

include(CPack)
