# Installs the manual page and the documents of /usr/share/doc.  The
# Debian package is built from debian/ (dpkg-buildpackage), from this
# install into /usr.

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

# What Debian wants in every package's /usr/share/doc: the licence, in its
# machine-readable copyright format, and a changelog, which for a package
# that is its own upstream is changelog.gz, compressed like the page; and
# the README.
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
vorkelin_install_compressed(${PROJECT_SOURCE_DIR}/debian/changelog ${CMAKE_INSTALL_DOCDIR})
