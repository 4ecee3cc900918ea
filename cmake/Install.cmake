# Where `cmake --install` puts everything, and the man pages (help2man from each program's
# --help and --version, with packaging/man/<program>.h2m added where it exists).
#
#   bin/                                     the programs (input-host: a launcher of
#                                            input-host-main, beside it)
#   lib/wacom-tablet-addon/kits/libbe.so     the stand-in kits and the USB device model
#   lib/wacom-tablet-addon/kits/libusbdevice.so
#                                            (private to the programs; in a folder of their
#                                            own, which ldconfig does not see)
#   lib/wacom-tablet-addon/add-ons/input_server/devices/wacom_tablet.so
#                                            the add-on, where input-host looks by default
#   share/man/man1/                          the programs' man pages
#   lib/udev/rules.d/70-wacom-usb-tablet.rules
#                                            the supported tablets may be opened by the person
#                                            at the seat (uaccess)
#   share/doc/wacom-tablet-addon/            copyright and changelog
#   share/lintian/overrides/wacom-tablet-addon
#                                            the static launcher, on purpose
include(GNUInstallDirs)

set(WACOM_PACKAGE_NAME wacom-tablet-addon)
set(WACOM_PACKAGE_LIBDIR lib/${WACOM_PACKAGE_NAME})
set(WACOM_PRIVATE_LIBDIR ${WACOM_PACKAGE_LIBDIR}/kits)
set(WACOM_ADDON_DIR ${WACOM_PACKAGE_LIBDIR}/add-ons/input_server/devices)
file(RELATIVE_PATH WACOM_ADDON_DIR_FROM_BIN /root/${CMAKE_INSTALL_BINDIR} /root/${WACOM_ADDON_DIR})
file(RELATIVE_PATH WACOM_LIBDIR_FROM_BIN /root/${CMAKE_INSTALL_BINDIR} /root/${WACOM_PRIVATE_LIBDIR})
file(RELATIVE_PATH WACOM_LIBDIR_FROM_ADDON /root/${WACOM_ADDON_DIR} /root/${WACOM_PRIVATE_LIBDIR})

# The programs people run. A program listed here that this tree does not build is left out.
set(WACOM_INSTALLED_PROGRAMS input-host vusb-attach)

find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(NOT HELP2MAN)
  message(STATUS "help2man not found: no man pages (scripts/setup installs it)")
endif()

# The build tree keeps every program and library in bin/; the installed tree spreads them. Each
# gets, from its first link, one RUNPATH that holds in both ($ORIGIN, then the installed place),
# so nothing is edited at install: CMake's edit in place needs a build RUNPATH padded with empty
# entries, and the loader takes an empty entry for the current directory (a library there, in
# /tmp say, would be loaded by a program of the build tree).
function(wacom_runpath target installed)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${installed}" BUILD_WITH_INSTALL_RPATH ON)
endfunction()

function(wacom_install)
  # libbe.so and the USB device model it presents (libusbdevice.so), side by side: libbe finds
  # the model beside itself.
  install(TARGETS be usbdevice LIBRARY DESTINATION ${WACOM_PRIVATE_LIBDIR} NAMELINK_SKIP)
  wacom_runpath(be "$ORIGIN")
  install(TARGETS wacom_tablet LIBRARY DESTINATION ${WACOM_ADDON_DIR})
  wacom_runpath(wacom_tablet "$ORIGIN;$ORIGIN/${WACOM_LIBDIR_FROM_ADDON}")

  set(pages)
  foreach(program IN LISTS WACOM_INSTALLED_PROGRAMS)
    if(NOT TARGET ${program})
      continue()
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The static launcher (input-host) loads no library.
    get_target_property(options ${program} LINK_OPTIONS)
    if(NOT "-static" IN_LIST options)
      wacom_runpath(${program} "$ORIGIN;$ORIGIN/${WACOM_LIBDIR_FROM_BIN}")
    endif()
    if(HELP2MAN AND GZIP)
      set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
      set(include ${CMAKE_SOURCE_DIR}/packaging/man/${program}.h2m)
      set(includeArguments --name=${program})
      set(dependencies ${program})
      # The launcher prints no help of its own: the text is input-host-main's, so its page
      # is made again when that program changes.
      if(program STREQUAL "input-host")
        list(APPEND dependencies input-host-main)
      endif()
      if(EXISTS ${include})
        # The include names the program in its [NAME] section.
        set(includeArguments --include=${include})
        list(APPEND dependencies ${include})
      endif()
      add_custom_command(
        OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${HELP2MAN} --no-info --section=1 ${includeArguments}
                --output=${page} $<TARGET_FILE:${program}>
        COMMAND ${GZIP} -9nf ${page}
        DEPENDS ${dependencies}
        COMMENT "Writing the man page of ${program}"
        VERBATIM)
      list(APPEND pages ${page}.gz)
    endif()
  endforeach()
  # input-host is a static launcher that runs input-host-main from its own directory
  # (host/launcher.c): the program itself goes beside it, its man page an alias of the
  # launcher's.
  if(TARGET input-host-main)
    install(TARGETS input-host-main RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    wacom_runpath(input-host-main "$ORIGIN;$ORIGIN/${WACOM_LIBDIR_FROM_BIN}")
    if(HELP2MAN AND GZIP AND TARGET input-host)
      set(alias ${CMAKE_BINARY_DIR}/man/input-host-main.1)
      file(WRITE ${alias}.in ".so man1/input-host.1\n")
      add_custom_command(
        OUTPUT ${alias}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${alias}.in ${alias}
        COMMAND ${GZIP} -9nf ${alias}
        COMMENT "Writing the man page of input-host-main (an alias of input-host's)"
        VERBATIM)
      list(APPEND pages ${alias}.gz)
    endif()
  endif()
  if(pages)
    add_custom_target(man_pages ALL DEPENDS ${pages})
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  install(FILES ${CMAKE_SOURCE_DIR}/packaging/udev/70-wacom-usb-tablet.rules DESTINATION lib/udev/rules.d)
  # What lintian is told about the static launcher, and why (the comment in the file).
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
          RENAME ${WACOM_PACKAGE_NAME})

  # Debian's place for the licence and the changelog (gzip -9n, so the package is reproducible).
  string(TIMESTAMP stamp "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(WACOM_CHANGELOG_DATE "${stamp}")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
                     COMMAND ${GZIP} -9nkf ${CMAKE_BINARY_DIR}/doc/changelog
                     DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog VERBATIM)
  add_custom_target(package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
  set(docdir share/doc/${WACOM_PACKAGE_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${docdir})
  install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${docdir})
endfunction()
